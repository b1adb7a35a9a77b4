/*
 * Turns a project folder into a list of runnable commands and tells whether a local TCP port is
 * free, with a small JSON builder for each answer. detect_project tries marker files in a fixed
 * order and reads manifests through read_text, so an oversized, unreadable or malformed manifest
 * costs scripts but raises no error. port_available finds its answer by really opening listeners
 * through try_listen. Nothing is kept between calls, so the functions need no particular order.
 */
#include "agent/run_project.hpp"
#include "base/json_text.hpp"
#include "platform/bounded_read.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vorn {
namespace fs = std::filesystem;

namespace {

// A lower number sorts first. Names outside the list share 10, which leaves their order to the
// stable sort in node_scripts.
int script_priority(const std::string& name) {
    if (name == "dev") return 0;
    if (name == "start") return 1;
    if (name == "serve") return 2;
    if (name == "build") return 3;
    if (name == "test") return 4;
    return 10;
}

// The link itself is examined, not its target, so a dangling symlink counts as present; any error
// counts as absent.
bool project_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A project manifest is a few kilobytes; one past this limit, or a device or FIFO in its
// place, is not read at all.
constexpr std::uint64_t kManifestLimit = 4ull << 20;

std::optional<std::string> read_text(const fs::path& p) {
    auto bytes = read_file_bounded(p, BoundedRead{kManifestLimit, true});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::vector<Script> node_scripts(const fs::path& manifest) {
    auto text = read_text(manifest);
    if (!text) return {};
    // A sorted object: members come in ascending byte order of their names.
    const auto doc = parse_json_bounded<nlohmann::json>(*text);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto it = doc.find("scripts");
    if (it == doc.end() || !it->is_object()) return {};
    std::vector<Script> out;
    for (const auto& [name, value] : it->items()) {
        if (value.is_string()) out.push_back({name, "npm run " + name});
    }
    // Stability keeps the byte order within equal priorities: a11y, build, dev, lint come out as
    // dev, build, a11y, lint.
    std::stable_sort(out.begin(), out.end(), [](const Script& a, const Script& b) {
        return script_priority(a.name) < script_priority(b.name);
    });
    return out;
}

// bind + listen(128) + close. Returns 0 or the errno of the failing step.
int try_listen(int family, const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (family == AF_INET6) {
        // Confines the socket to IPv6, so that this probe says nothing about IPv4, which has a
        // probe of its own.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    int err = 0;
    // errno is copied before close, which may overwrite it. A failed bind skips listen.
    if (::bind(fd, addr, len) != 0 || ::listen(fd, 128) != 0) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

ProjectInfo detect_project(const fs::path& folder) {
    if (project_file_exists(folder / "package.json")) {
        auto scripts = node_scripts(folder / "package.json");
        // A package.json without usable scripts does not settle the matter: with a Cargo.toml
        // beside it, the folder is reported as "rust".
        if (!scripts.empty()) return {std::move(scripts), "node"};
    }
    if (project_file_exists(folder / "Cargo.toml")) {
        std::vector<Script> scripts;
        // A plain substring search, so the word counts anywhere in the manifest. If the file
        // cannot be read, the three cargo commands below are still offered.
        if (auto text = read_text(folder / "Cargo.toml"); text && text->find("tauri") != std::string::npos)
            scripts.push_back({"tauri dev", "cargo tauri dev"});
        scripts.push_back({"run", "cargo run"});
        scripts.push_back({"build", "cargo build"});
        scripts.push_back({"test", "cargo test"});
        return {std::move(scripts), "rust"};
    }
    if (project_file_exists(folder / "Makefile")) return {{{"make", "make"}}, "make"};
    return {{}, "unknown"};
}

Json project_info_json(const ProjectInfo& info) {
    Json scripts = Json::array();
    for (const auto& s : info.scripts) {
        Json o = Json::object();
        o["name"] = s.name;
        o["command"] = s.command;
        scripts.push_back(std::move(o));
    }
    Json out = Json::object();
    out["scripts"] = std::move(scripts);
    out["project_type"] = info.project_type;
    return out;
}

// The answer holds for the moment of the probe: both sockets are closed again before it returns,
// so another process can take the port afterwards.
bool port_available(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every IPv4 failure means unavailable, a missing permission for the port included; just the
    // IPv6 probe below excuses some errors.
    if (try_listen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) != 0) return false;

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    const int err = try_listen(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    // A system without IPv6 (or without ::1) has nobody listening there either.
    return err == 0 || err == EAFNOSUPPORT || err == EADDRNOTAVAIL;
}

Json port_status_json(bool available) {
    Json out = Json::object();
    out["available"] = available;
    out["pid"] = nullptr;
    return out;
}

}  // namespace vorn
