#pragma once
// The numbers the QUIC layer is built on, named once.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace quorvane::quic::detail {

// Largest UDP payload we send: a 1,500-byte Ethernet frame less IPv6 (40) and UDP (8) headers.
inline constexpr std::size_t kMaxUdpPayload = 1452;
// Largest datagram payload we queue: what fits one packet of kMaxUdpPayload after the QUIC
// header, the DATAGRAM frame header and the AEAD tag, with room to spare.
inline constexpr std::size_t kMaxDatagramPayload = 1150;
// Connection IDs we choose (the maximum QUIC allows is 20).
inline constexpr std::size_t kScidLen = 18;
inline constexpr std::size_t kInitialDcidLen = 18;
// A writer waits while this much of its stream is queued and not yet handed to the transport.
inline constexpr std::size_t kMaxUnsentPerStream = 1 << 20;
// Buffer of one UDP receive (the largest datagram the OS can hand over).
inline constexpr std::size_t kReceiveBuffer = 64 * 1024;
// A burst is taken with recvmmsg, this many packets to a call, each into a slot of this size. The
// client tells its peer not to send larger packets (its max_udp_payload_size); a path's MTU keeps
// them far smaller anyway.
inline constexpr std::size_t kReceiveSlots = 32;
inline constexpr std::size_t kReceiveSlotSize = 4096;
// Packets already waiting in the socket are read in one go, up to this many, before replying.
inline constexpr int kPacketsPerBatch = 64;
// Reading may be paced (ClientOptions::receive_pace) only while the peer sends a feed of small
// messages: packets averaging at most this many bytes over the last interval (a transfer fills its
// packets, and must never wait), and bursts of at most this many packets (more, and a pause could
// overflow the socket's buffer).
inline constexpr std::size_t kPacedPacketBytes = 600;
inline constexpr std::size_t kPacedBurstPackets = 32;
// Packets written in one flush leave together, up to this many to a system call.
inline constexpr std::size_t kPacketsPerSend = 32;
// ngtcp2 takes up to this many pieces of a stream in one write call.
inline constexpr std::size_t kWriteVectors = 16;

// Transport parameters we advertise.
inline constexpr std::uint64_t kInitialMaxData = 16 * 1024 * 1024;
inline constexpr std::uint64_t kInitialMaxStreamDataBidi = 1024 * 1024;
inline constexpr std::uint64_t kInitialMaxStreamDataUni = 2 * 1024 * 1024;
inline constexpr std::uint64_t kServerMaxStreamsBidi = 256;
inline constexpr std::uint64_t kMaxStreamsUni = 1000;
inline constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
inline constexpr std::uint64_t kActiveConnectionIdLimit = 7;
inline constexpr ngtcp2_duration kDefaultIdleTimeout = 30 * NGTCP2_SECONDS;

// TLS 1.3 only, AEAD ciphers QUIC defines, and no middlebox compatibility mode (QUIC forbids it).
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

// The transport error a server sends when no application protocol matched.
inline constexpr std::uint64_t kNoApplicationProtocol = 0x178;

}  // namespace quorvane::quic::detail
