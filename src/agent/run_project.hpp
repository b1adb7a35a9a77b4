#pragma once
// What the run panel offers for a folder: the project's kind and its runnable scripts, and
// whether a local port is free for a development server.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/emitter.hpp"

namespace vorn {

struct Script {
    std::string name;
    std::string command;
};

struct ProjectInfo {
    std::vector<Script> scripts;
    std::string project_type;  // "node", "rust", "make" or "unknown"
};

// The first marker that yields scripts wins: package.json, Cargo.toml, Makefile.
ProjectInfo detect_project(const std::filesystem::path& folder);
Json project_info_json(const ProjectInfo& info);

// A listener could be opened on the port at the loopback address (and at ::1 where the
// system has it, since development servers bind either).
bool port_available(std::uint16_t port);
Json port_status_json(bool available);

}  // namespace vorn
