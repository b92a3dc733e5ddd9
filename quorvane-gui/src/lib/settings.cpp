#include "settings.hpp"

#include "keyring.hpp"

#include "quorvane/core/log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvane::gui {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An empty HOME counts as unset, and the password database is asked instead.
std::optional<fs::path> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    // The user database, as the C library sees it.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings that `pw` points to live in this buffer, so the path is copied out before it
    // goes. An entry too large for it makes the lookup fail, which counts as no home.
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// Looks at HOME only, without the password database that home_dir falls back on.
std::optional<fs::path> legacy_path() {
    auto h = env("HOME");
    if (!h) return std::nullopt;
    return fs::path(*h) / ".config" / "marlowick" / "quorvane-gui.json";
}

}  // namespace

// An empty file gives an empty string, not nullopt; telling the two apart is left to the caller.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

namespace {

// False means a wrong type. An absent key and a null both return true and leave `out` as it was.
template <class T>
bool take(const nlohmann::json& j, const char* key, std::optional<T>& out);

template <>
bool take(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A number above the 64-bit range, such as 18446744073709551616, is parsed as a float and so
// refused as well.
template <>
bool take(const nlohmann::json& j, const char* key, std::optional<std::uint64_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // Negative numbers parse as signed and fractions as floats: both are refused.
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

// Takes the error number as an argument because a cleanup call made before the message is built
// may change errno.
Result<void> io_error(const std::string& context, int err) {
    return make_error(context + ": " + std::strerror(err));
}

}  // namespace

std::optional<fs::path> SavedSettings::config_path() {
    fs::path dir;
    // A relative or empty XDG_CONFIG_HOME is passed over: with "conf" there and HOME=/home/u the
    // folder is /home/u/.config.
    if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) {
        dir = *x;
    } else {
        auto h = home_dir();
        if (!h) return std::nullopt;
        dir = *h / ".config";
    }
    return dir / "quorvane-gui" / "settings.json";
}

std::string serialize(const SavedSettings& s) {
    // An unset value is written as null, which `take` reads back as unset, so the round trip keeps
    // it.
    auto field = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson j = OrderedJson::object();
    j["remote"] = field(s.remote);
    j["api_key"] = nullptr;  // the key never goes to the file
    j["protocol"] = field(s.protocol);
    j["quic_url"] = field(s.quic_url);
    j["depth"] = field(s.depth);
    j["tunnel_quic_url"] = field(s.tunnel_quic_url);
    j["tunnel_ibkr_host"] = field(s.tunnel_ibkr_host);
    return j.dump(2);
}

Result<nlohmann::json> parse_unique_keys(const std::string& text) {
    // The parser itself would keep the last of two equal keys silently.
    bool duplicate = false;
    // One set of names per open object, the innermost last, so only keys of the same object are
    // compared: {"a":{"b":1},"b":2} passes, {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && !keys.empty() &&
            !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    nlohmann::json j = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
    if (j.is_discarded()) return make_error("not valid JSON");
    if (duplicate) return make_error("a key is given twice");
    return j;
}

// All or nothing: one bad field discards the good ones too. Unknown keys are ignored.
std::optional<SavedSettings> parse_settings(const std::string& text) {
    auto parsed = parse_unique_keys(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    SavedSettings s;
    const bool ok = take(j, "depth", s.depth) && take(j, "remote", s.remote) &&
                    take(j, "api_key", s.api_key) && take(j, "protocol", s.protocol) &&
                    take(j, "quic_url", s.quic_url) &&
                    take(j, "tunnel_quic_url", s.tunnel_quic_url) &&
                    take(j, "tunnel_ibkr_host", s.tunnel_ibkr_host);
    if (!ok) return std::nullopt;
    return s;
}

namespace {

// A path that cannot even be examined (a folder without search permission, a symlink loop)
// counts as no file: loading settings never fails.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::mutex& SavedSettings::file_mutex() {
    static std::mutex m;
    return m;
}

SavedSettings SavedSettings::load() {
    std::lock_guard lock(file_mutex());
    const FolderLock folder(config_path());
    return load_locked();
}

Result<void> SavedSettings::save() const {
    std::lock_guard lock(file_mutex());
    const FolderLock folder(config_path());
    return save_locked();
}

SavedSettings SavedSettings::load_locked() {
    std::optional<std::string> text;
    const auto path = config_path();
    const bool own = path && file_exists(*path);
    if (own) {
        text = read_file(*path);
    } else if (auto legacy = legacy_path();
               legacy && file_exists(*legacy) && !(path && has_kept_aside(*path))) {
        // The old file counts only until the program has had a file of its own: one kept aside
        // (it could not be read) must not bring the old settings and key back.
        text = read_file(*legacy);
    }
    std::optional<SavedSettings> parsed;
    if (text) parsed = parse_settings(*text);
    if (!parsed) {
        // The old file is read only, and kept as it is; our own goes aside before a save could
        // replace it with nothing but the change of the moment.
        if (own) keep_aside(*path, text ? "it is not a valid settings file" : "it cannot be read");
        return {};
    }
    SavedSettings s = std::move(*parsed);
    auto key = std::exchange(s.api_key, std::nullopt);
    if (key && !key->empty()) {
        // The key moves to the secret store; the file is rewritten without it only once the
        // store holds it, or the key would be lost.
        if (keyring_set(*key)) (void)s.save_locked();
    }
    return s;
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// A temporary name no other writer uses: this process's, and a count of its own writes.
fs::path temp_name(const fs::path& path) {
    static std::atomic<std::uint64_t> writes{0};
    return path.string() + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
           std::to_string(++writes);
}

// Calls `each` for every name in the folder; a folder that cannot be read is an empty one (never
// an exception: the callers are file writes whose failures are values).
template <class Each>
void each_name(const fs::path& folder, Each&& each) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) each(it->path());
}

// Temporaries of a writer that was killed before its rename: their process is gone, and they are
// old (a writer in another process namespace, whose number means nothing here, renames its own
// within moments). The one name of older versions goes too.
void remove_stale_temps(const fs::path& path) {
    std::error_code ec;
    const std::string prefix = path.filename().string() + std::string(kTempMark);
    fs::remove(path.string() + ".tmp", ec);
    const auto old_enough = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    each_name(path.parent_path(), [&](const fs::path& p) {
        const std::string name = p.filename().string();
        if (!name.starts_with(prefix)) return;
        const std::string rest = name.substr(prefix.size());
        const long pid = std::strtol(rest.substr(0, rest.find('-')).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) return;
        const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        std::error_code tec;
        const auto written = fs::last_write_time(p, tec);
        if (gone && !tec && written < old_enough) fs::remove(p, tec);
    });
}

}  // namespace

bool has_kept_aside(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".bad-";
    bool found = false;
    each_name(path.parent_path(), [&](const fs::path& p) {
        found = found || p.filename().string().starts_with(prefix);
    });
    return found;
}

namespace {

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

spdlog::logger& settings_log() {
    static spdlog::logger& l = log::target("quorvane_gui::settings");
    return l;
}

}  // namespace

std::optional<fs::path> keep_aside(const fs::path& path, const std::string& why) {
    const std::string base = path.string() + ".bad-" + local_stamp();
    fs::path aside = base;
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec) && n < 100; ++n) aside = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        settings_log().warn("{}: {}; it could not be kept aside ({}), and a save will replace it",
                            path.string(), why, std::strerror(err));
        return std::nullopt;
    }
    settings_log().warn("{}: {}; kept as {}, and the defaults are used", path.string(), why,
                        aside.string());
    return aside;
}

Result<void> write_private_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return make_error("could not create " + path.parent_path().string() + ": " + ec.message());
    remove_stale_temps(path);
    // Written beside the file and renamed over it: a crash or a full disk never leaves a
    // truncated file behind. Created 0600 from the start, under a name no other writer uses.
    const fs::path tmp = temp_name(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return io_error("could not write " + path.string(), errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return io_error("could not write " + path.string(), err);
        }
        done += static_cast<std::size_t>(n);
    }
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        ::unlink(tmp.c_str());
        return io_error("could not write " + path.string(), synced != 0 ? synced : closed);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return io_error("could not write " + path.string(), err);
    }
    (void)::chmod(path.c_str(), 0600);
    // The rename itself is on the disk only once the folder is.
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void> SavedSettings::save_locked() const {
    const auto path = config_path();
    if (!path) return make_error("could not determine config directory");
    return write_private_file(*path, serialize(*this));
}

// Another process of ours saving at the same moment (a second window's program) waits too: the
// folder itself is locked, so no lock file is left beside the settings.
FolderLock::FolderLock(const std::optional<fs::path>& file) {
    if (!file) return;
    fd_ = ::open(file->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorvane::gui
