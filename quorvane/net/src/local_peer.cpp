#include "quorvane/net/local_peer.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One endpoint as the kernel's table writes it: the address as the 4 or 16 bytes of the socket
// structure printed as native 32-bit words in hex, a colon, the port in hex.
std::string table_text(const tcp::endpoint& ep) {
    std::string out;
    const auto word = [&out](const unsigned char* bytes) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes, sizeof v);
        std::array<char, 9> hex{};
        std::snprintf(hex.data(), hex.size(), "%08X", v);
        out += hex.data();
    };
    if (ep.address().is_v4()) {
        const auto b = ep.address().to_v4().to_bytes();
        word(b.data());
    } else {
        const auto b = ep.address().to_v6().to_bytes();
        for (std::size_t i = 0; i < b.size(); i += 4) word(b.data() + i);
    }
    std::array<char, 6> port{};
    std::snprintf(port.data(), port.size(), "%04X", ep.port());
    return out + ":" + port.data();
}

// The inode of the socket whose own end is `local` and whose other end is `remote`.
std::optional<unsigned long> socket_inode(const char* table, const std::string& local,
                                          const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (own == local && other == remote) return inode;
    }
    return std::nullopt;
}

bool holds_socket(unsigned long inode) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        std::array<char, 64> target{};
        const auto n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n > 0 && wanted == std::string_view(target.data(), static_cast<std::size_t>(n))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool peer_is_own_process(const tcp::socket& accepted) {
    boost::system::error_code ec;
    const auto ours = accepted.local_endpoint(ec);
    if (ec) return false;
    const auto peer = accepted.remote_endpoint(ec);
    if (ec) return false;
    // The peer's socket, seen from its own side: its end is `peer`, its other end is us.
    const char* table = peer.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
    const auto inode = socket_inode(table, table_text(peer), table_text(ours));
    return inode && *inode != 0 && holds_socket(*inode);
}

}  // namespace quorvane::net
