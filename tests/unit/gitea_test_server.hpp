#pragma once
// A stand-in for a Gitea server on 127.0.0.1 that answers what a test routes to it and
// records every request with the command lines of the curl processes running then.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// A process that ends while its file is read fails the read with ESRCH: the stream's
// insertion takes that as an empty text, where an iterator would throw.
inline std::string proc_text(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The command lines of our own curl children, read while they run.
// The parent of a process, "" when it is gone.
inline std::string parent_of(const std::string& pid) {
    auto stat = proc_text("/proc/" + pid + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    return ppid;
}

// Curl processes started by this process, directly or under the guard it runs programs in.
inline std::vector<std::string> curl_children() {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const std::string me = std::to_string(::getpid());
    while (auto* e = ::readdir(d)) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = proc_text("/proc/" + pid + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(curl)") == std::string::npos) continue;
        // Fields after the name: state, ppid.
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != me && parent_of(ppid) != me) continue;
        std::string cmd = proc_text("/proc/" + pid + "/cmdline");
        out.push_back(cmd);
    }
    ::closedir(d);
    return out;
}

struct Recorded {
    std::string method, target, headers, body;
    std::vector<std::string> curl_cmdlines;
};

// A stand-in for the Gitea server on 127.0.0.1: canned answers by "METHOD target", every
// request recorded with the command lines of the curl processes that were running then.
class FakeGitea {
public:
    FakeGitea() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { serve(); });
    }
    ~FakeGitea() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        th_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void route(const std::string& key, int status, std::string body) {
        std::lock_guard lk(m_);
        routes_[key] = {status, std::move(body)};
    }
    std::vector<Recorded> requests() {
        std::lock_guard lk(m_);
        return reqs_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t header_end = std::string::npos;
        std::size_t need = 0;
        while (true) {
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    auto cl = data.find("Content-Length: ");
                    if (cl != std::string::npos && cl < header_end) need = std::stoul(data.substr(cl + 16));
                }
            }
            if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Recorded r;
        auto line_end = data.find("\r\n");
        std::istringstream first(data.substr(0, line_end));
        first >> r.method >> r.target;
        r.headers = data.substr(line_end + 2, header_end - line_end - 2);
        r.body = data.substr(header_end + 4, need);
        r.curl_cmdlines = curl_children();
        std::pair<int, std::string> answer{404, R"({"message":"not found"})"};
        {
            std::lock_guard lk(m_);
            auto it = routes_.find(r.method + " " + r.target);
            if (it != routes_.end()) answer = it->second;
            reqs_.push_back(r);
        }
        std::string resp = "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(answer.second.size()) + "\r\nConnection: close\r\n\r\n" +
                           answer.second;
        [[maybe_unused]] auto w = ::write(c, resp.data(), resp.size());
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex m_;
    std::map<std::string, std::pair<int, std::string>> routes_;
    std::vector<Recorded> reqs_;
};

}  // namespace vorn::test
