// The headless server. All Beast code of the program lives in this file: it compiles slowly.
#include "host/headless.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <deque>
#include <fmt/format.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/shell.hpp"
#include "app/background.hpp"
#include "worktree/write_watcher.hpp"
#include "app/core.hpp"
#include "app/ending.hpp"
#include "base/log.hpp"
#include "host/access.hpp"
#include "host/assets.hpp"
#include "host/bridge.hpp"
#include "host/csp.hpp"
#include "host/desktop_bus.hpp"
#include "host/embedded_provider.hpp"
#include "platform/ending_signals.hpp"
#include "platform/fd_limit.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using WsStream = websocket::stream<beast::tcp_stream>;
using Response = http::response<http::string_body>;

constexpr std::string_view kHeadlessLog = "vorn_lib::host::headless";
constexpr std::string_view kBridgePath = "/__bridge";
// Large enough for a pasted image sent as a JSON array of byte values.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
constexpr std::size_t kMaxRequestBody = 1u << 20;
constexpr auto kHttpIdle = std::chrono::seconds(120);
// A connection that has not shown the token by then is closed: idle connections would
// otherwise hold descriptors that agents, terminals and git need.
constexpr auto kUnauthenticatedDeadline = std::chrono::seconds(10);
// Frames this large are read on the blocking pool, so the server thread keeps answering
// the other connections meanwhile.
constexpr std::size_t kOffloadFrameBytes = 256u << 10;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Worker threads post to connections through this; once closed (the server is going
// away) nothing more is posted to the server's io_context.
class Gate {
public:
    template <class Executor, class F>
    void post(const Executor& ex, F&& f) {
        std::lock_guard lk(m_);
        if (open_) asio::post(ex, std::forward<F>(f));
    }
    void close() {
        std::lock_guard lk(m_);
        open_ = false;
    }

private:
    std::mutex m_;
    bool open_ = true;
};

// One WebSocket page. Everything but send() runs on the connection's strand. Messages
// gather in an outbound queue and leave as frames, one write in flight at a time, in the
// order send() was called.
class WsPeer final : public BridgePeer, public std::enable_shared_from_this<WsPeer> {
public:
    WsPeer(beast::tcp_stream stream, Strand strand, std::shared_ptr<Gate> gate)
        : ws_(std::move(stream)), strand_(std::move(strand)), flush_timer_(strand_), gate_(std::move(gate)) {}

    WsStream& ws() { return ws_; }

    void send(std::string text, Delivery delivery) override {
        const auto request = out_.push_for_flush(std::move(text), delivery);
        if (!request) {
            if (out_.unasked_bytes() > kMaxQueuedBytes) post([](WsPeer& p) { p.overflowed(); });
            return;
        }
        // The ticket is not needed: the one timer is re-armed, so an overtaken wait is cancelled.
        const auto delay = request->delay;
        if (delay == std::chrono::steady_clock::duration::zero()) {
            post([](WsPeer& p) { p.flush(); });
        } else {
            post([delay](WsPeer& p) { p.flush_after(delay); });
        }
    }

    // The page is gone; queued messages are dropped (the frame being written stays alive
    // until its write completes).
    void close() {
        closed_ = true;
        out_.close();
        flush_timer_.cancel();
    }

private:
    // A page that stops reading would otherwise grow the queue without end while agents
    // produce output; past the bound it is disconnected and reloads what it needs.
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

    template <class F>
    void post(F f) {
        gate_->post(strand_, [self = shared_from_this(), f = std::move(f)] { f(*self); });
    }

    void overflowed() {
        // The frame in flight may have left meanwhile and taken the backlog with it.
        if (closed_ || out_.unasked_bytes() <= kMaxQueuedBytes) return;
        log::warn(kHeadlessLog, "bridge page is not reading ({} bytes queued); disconnecting it", out_.queued_bytes());
        close();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void flush_after(std::chrono::steady_clock::duration delay) {
        if (closed_) return;
        flush_timer_.expires_after(delay);
        flush_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->flush();
        });
    }

    // With a write in flight, the messages wait for it and leave with those that follow.
    void flush() {
        if (closed_) return;
        if (writing_) {
            flush_when_written_ = true;
            return;
        }
        OutboundQueue::Messages taken = out_.take_messages();
        if (taken.count == 0) return;
        frame_ = std::move(taken.joined);
        writing_ = true;
        ws_.text(true);
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); };
        // Several messages leave with the batch head and tail around them, without a copy.
        const std::array<asio::const_buffer, 3> batch{asio::buffer(OutboundQueue::kBatchHead), asio::buffer(frame_),
                                                      asio::buffer(OutboundQueue::kBatchTail)};
        if (taken.count == 1) {
            ws_.async_write(asio::buffer(frame_), asio::bind_executor(strand_, std::move(done)));
        } else {
            ws_.async_write(batch, asio::bind_executor(strand_, std::move(done)));
        }
    }

    void on_written(beast::error_code ec) {
        writing_ = false;
        out_.recycle(std::exchange(frame_, std::string()));
        if (ec) {
            if (!closed_) log::debug(kHeadlessLog, "bridge write failed: {}", ec.message());
            close();
            return;
        }
        if (std::exchange(flush_when_written_, false)) flush();
    }

    WsStream ws_;
    Strand strand_;
    asio::steady_timer flush_timer_;
    std::shared_ptr<Gate> gate_;
    OutboundQueue out_;
    std::string frame_;
    bool writing_ = false;
    bool flush_when_written_ = false;
    bool closed_ = false;
};

// Says at most one line per period, with the number of times it kept quiet meanwhile.
class RateLimitedLog {
public:
    explicit RateLimitedLog(std::chrono::steady_clock::duration period) : period_(period) {}
    template <class... Args>
    void warn(fmt::format_string<Args...> f, Args&&... args) {
        const auto now = std::chrono::steady_clock::now();
        if (said_ && now - last_ < period_) {
            ++quiet_;
            return;
        }
        std::string text = fmt::format(f, std::forward<Args>(args)...);
        if (quiet_ > 0) text += fmt::format(" ({} more since the last report)", quiet_);
        log::warn(kHeadlessLog, "{}", text);
        said_ = true;
        last_ = now;
        quiet_ = 0;
    }

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t quiet_ = 0;
    bool said_ = false;
};

// Connections that have not shown the token yet. Shared with the connections' frames,
// which may outlive the server when the io_context is destroyed.
struct Unauthenticated {
    std::size_t open = 0;
    std::size_t limit = 0;
};

// Counts one connection as unauthenticated until it shows the token or ends.
class UnauthenticatedSlot {
public:
    explicit UnauthenticatedSlot(std::shared_ptr<Unauthenticated> count) : count_(std::move(count)) { ++count_->open; }
    ~UnauthenticatedSlot() { release(); }
    UnauthenticatedSlot(UnauthenticatedSlot&& other) noexcept : count_(std::move(other.count_)) {}
    UnauthenticatedSlot& operator=(UnauthenticatedSlot&&) = delete;
    void release() {
        if (count_) --count_->open;
        count_.reset();
    }
    bool held() const { return count_ != nullptr; }

private:
    std::shared_ptr<Unauthenticated> count_;
};

// A quarter of the descriptors at most may go to connections that have not shown the token.
std::size_t unauthenticated_limit() {
    const std::uint64_t fds = open_file_limit();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(fds / 4, 8, 512));
}

struct Server {
    Server(asio::io_context& context, AccessPolicy policy, std::shared_ptr<Bridge> shared_bridge,
           std::shared_ptr<const AssetProvider> provider, asio::thread_pool& pool)
        : io(context),
          acceptor(context),
          signals(context),
          access(std::move(policy)),
          bridge(std::move(shared_bridge)),
          assets(std::move(provider)),
          blocking(pool) {
        unauthenticated->limit = unauthenticated_limit();
    }

    // On the server's thread.
    void stop(int code) {
        if (stopping) return;
        stopping = true;
        exit_code = code;
        beast::error_code ignored;
        acceptor.close(ignored);
        if (signals.is_open()) signals.cancel(ignored);
        io.stop();
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    // The read end of the ending signals' pipe (a copy of it).
    asio::posix::stream_descriptor signals;
    AccessPolicy access;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<const AssetProvider> assets;
    asio::thread_pool& blocking;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<Unauthenticated> unauthenticated = std::make_shared<Unauthenticated>();
    bool stopping = false;
    int exit_code = 0;
};

class HeadlessServices final : public HostServices {
public:
    explicit HeadlessServices(Server& server) : server_(server) {}
    // Called from any thread.
    void exit_app(int code) override {
        Server* s = &server_;
        server_.gate->post(server_.io.get_executor(), [s, code] { s->stop(code); });
    }
    // The page runs in a browser on this machine, so its desktop is ours.
    void reveal_in_file_manager(const std::filesystem::path& file) override {
        desktop_bus::reveal_or_open_folder(file);
    }

private:
    Server& server_;
};

Response plain(const http::request<http::string_body>& req, http::status status, std::string_view text) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    return res;
}

Response refuse(const http::request<http::string_body>& req, Access access) {
    if (access == Access::Missing) return plain(req, http::status::unauthorized, "Unauthorized");
    return plain(req, http::status::forbidden, "Forbidden");
}

// Checks the Host and the token of any request; nothing when the request may go on.
std::optional<Response> gatekeep(const Server& s, const http::request<http::string_body>& req, Access& access) {
    if (!s.access.host_allowed(req[http::field::host])) return plain(req, http::status::forbidden, "Forbidden");
    access = s.access.check(req.target(), req[http::field::cookie]);
    if (access != Access::Granted && access != Access::GrantedByQuery) return refuse(req, access);
    return std::nullopt;
}

Response serve_page(const Server& s, const http::request<http::string_body>& req, Access access) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = plain(req, http::status::method_not_allowed, "Method Not Allowed");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    const std::string_view path = target_path(req.target());
    if (path == kBridgePath) return plain(req, http::status::upgrade_required, "Upgrade Required");
    auto found = resolve_asset(*s.assets, path);
    if (!found) return plain(req, http::status::not_found, "Not Found");

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, found->asset.content_type);
    const auto hashes = s.assets->script_hashes(found->path);
    res.set("Content-Security-Policy", content_security_policy(hashes));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The page URL carries the token; never pass it on.
    res.set("Referrer-Policy", "no-referrer");
    if (access == Access::GrantedByQuery) res.set(http::field::set_cookie, s.access.set_cookie_header());
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        res.content_length(found->asset.bytes.size());
    } else {
        res.body() = std::move(found->asset.bytes);
        res.prepare_payload();
    }
    return res;
}

// The message as one run of bytes: in place when it sits in one block, else joined in `scratch`.
template <class Buffers>
std::string_view contiguous(const Buffers& buffers, std::string& scratch) {
    std::string_view only;
    std::size_t pieces = 0;
    for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        if (b.size() == 0) continue;
        only = {static_cast<const char*>(b.data()), b.size()};
        ++pieces;
    }
    if (pieces <= 1) return only;
    scratch.resize(beast::buffer_bytes(buffers));
    asio::buffer_copy(asio::buffer(scratch), buffers);
    return scratch;
}

Task<void> run_bridge(Server& s, std::shared_ptr<WsPeer> peer, http::request<http::string_body> req) {
    WsStream& ws = peer->ws();
    // The WebSocket keeps its own timeouts, with pings on an idle connection.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxMessageBytes);
    // Each message leaves as one frame: split into frames of the write buffer's 4 KiB, a
    // large answer or a busy terminal's batch costs a system call and a wake-up per piece.
    ws.auto_fragment(false);

    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) {
        log::debug(kHeadlessLog, "bridge handshake failed: {}", accept_ec.message());
        co_return;
    }
    log::debug(kHeadlessLog, "bridge connected");
    // Blocks that are added, never moved: a flat buffer doubles and copies what it holds,
    // and a big message sent in many small frames would then copy tens of megabytes at a
    // time on the thread that serves every other connection.
    beast::multi_buffer buffer;
    std::string joined;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (ec != websocket::error::closed) log::debug(kHeadlessLog, "bridge read ended: {}", ec.message());
            break;
        }
        if (n < kOffloadFrameBytes) {
            s.bridge->receive(peer, contiguous(buffer.cdata(), joined));
        } else {
            // This connection waits for its frame (its calls stay in order); the others do not.
            Bridge* bridge = s.bridge.get();
            // Freeing the message's pages is slow too: done there as well.
            auto receive = [bridge, peer, &buffer, &joined, n] {
                bridge->receive(peer, contiguous(buffer.cdata(), joined));
                buffer.consume(n);
                std::string().swap(joined);
                return true;
            };
            co_await run_blocking(s.blocking, std::move(receive));
            continue;
        }
        buffer.consume(n);
    }
    s.bridge->disconnect(*peer);
    peer->close();
    log::debug(kHeadlessLog, "bridge disconnected");
}

// The answer to a request that could not be read; nothing when there is no one to answer.
std::optional<Response> unreadable_request(beast::error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    const http::request<http::string_body> none{http::verb::get, "/", 11};
    if (ec == http::error::header_limit) {
        return plain(none, http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return plain(none, http::status::payload_too_large, "Payload Too Large");
    return plain(none, http::status::bad_request, "Bad Request");
}

// Closing with unread input makes the kernel reset the connection, and the client may then
// lose the answer it was sent: the rest of its request is read and dropped first, briefly.
Task<void> drain_and_close(beast::tcp_stream& stream) {
    constexpr std::size_t kMaxDrained = 1u << 20;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch{};
    std::size_t drained = 0;
    while (drained < kMaxDrained) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        drained += n;
    }
}

Task<void> serve_connection(Server& s, tcp::socket socket, Strand strand, UnauthenticatedSlot unauthenticated) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const auto deadline = std::chrono::steady_clock::now() + kUnauthenticatedDeadline;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        if (unauthenticated.held()) {
            stream.expires_at(deadline);
        } else {
            stream.expires_after(kHttpIdle);
        }
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)n;
        if (ec) {
            // Answered, then closed: what follows in the buffer cannot be trusted.
            if (auto res = unreadable_request(ec)) {
                res->keep_alive(false);
                auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
                (void)wn;
                if (!wec) co_await drain_and_close(stream);
            }
            co_return;
        }
        http::request<http::string_body> req = parser.release();

        Access access = Access::Missing;
        std::optional<Response> res;
        // HTTP/1.1 requires exactly one Host; an HTTP/1.0 request without one is refused below.
        const std::size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
            res = plain(req, http::status::bad_request, "Bad Request");
            res->keep_alive(false);
        } else {
            res = gatekeep(s, req, access);
            if (!res) unauthenticated.release();
        }
        if (!res && websocket::is_upgrade(req)) {
            if (target_path(req.target()) != kBridgePath) {
                res = plain(req, http::status::not_found, "Not Found");
            } else if (auto origin = req[http::field::origin]; !origin.empty() && !s.access.origin_allowed(origin)) {
                log::warn(kHeadlessLog, "refused a bridge connection from origin {}", std::string_view(origin));
                res = plain(req, http::status::forbidden, "Forbidden");
            } else {
                auto peer = std::make_shared<WsPeer>(std::move(stream), strand, s.gate);
                co_await run_bridge(s, std::move(peer), std::move(req));
                co_return;
            }
        }
        if (!res) res = serve_page(s, req, access);

        const bool keep_alive = res->keep_alive();
        auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> accept_loop(Server& s) {
    // Out of descriptors the same connection waits in the backlog and every accept fails at
    // once: without a pause this loop would take a core and fill the log.
    constexpr auto kFirstPause = std::chrono::milliseconds(10);
    constexpr auto kLongestPause = std::chrono::seconds(1);
    std::chrono::milliseconds pause = kFirstPause;
    asio::steady_timer timer(s.io);
    RateLimitedLog failed_log(std::chrono::seconds(10));
    RateLimitedLog refused_log(std::chrono::seconds(10));
    for (;;) {
        Strand strand = asio::make_strand(s.io);
        auto [ec, socket] = co_await s.acceptor.async_accept(strand, use_tuple);
        if (ec) {
            if (s.stopping || ec == asio::error::operation_aborted) co_return;
            failed_log.warn("accept failed: {}; pausing {} ms", ec.message(), pause.count());
            timer.expires_after(pause);
            auto [tec] = co_await timer.async_wait(use_tuple);
            if (s.stopping || tec == asio::error::operation_aborted) co_return;
            pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
            continue;
        }
        pause = kFirstPause;
        if (s.unauthenticated->open >= s.unauthenticated->limit) {
            refused_log.warn("{} connections have not shown the token yet; closing a new one", s.unauthenticated->open);
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Small frames (an answer, a keystroke's echo) leave at once rather than waiting for
        // the acknowledgement of the previous one, which a client may delay by 40 ms.
        beast::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        if (nodelay_ec) log::debug(kHeadlessLog, "cannot turn off send coalescing: {}", nodelay_ec.message());
        UnauthenticatedSlot slot(s.unauthenticated);
        spawn_detached(strand, serve_connection(s, std::move(socket), strand, std::move(slot)));
    }
}

// Binds 127.0.0.1:port; the error text on failure.
std::optional<std::string> listen_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

int run_headless(Core& core, std::uint16_t port) {
    std::string token;
    if (const char* env = std::getenv("VORN_BRIDGE_TOKEN"); env && *env) {
        token = env;
        if (!is_valid_token(token)) {
            std::fprintf(stderr, "vorn: VORN_BRIDGE_TOKEN may only hold letters, digits and - . _ ~\n");
            return 2;
        }
    } else {
        token = generate_token();
    }

    asio::io_context io(1);
    auto bridge = std::make_shared<Bridge>([&core](Request req) { return core.dispatcher.invoke(std::move(req)); });
    Server server(io, AccessPolicy(token, port), bridge, interface_assets(), core.runtime.blocking());

    if (auto failed = listen_loopback(server.acceptor, port)) {
        log::error(kHeadlessLog, "cannot listen on 127.0.0.1:{}: {}", port, *failed);
        std::fprintf(stderr, "vorn: cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(port), failed->c_str());
        return 1;
    }
    const std::uint16_t bound = server.acceptor.local_endpoint().port();
    server.access = AccessPolicy(token, bound);

    HeadlessServices services(server);
    core.ctx.host = &services;
    core.emitter.attach(bridge);

    // A signal ends the program as Quit does: a ready page saves the session, stops the
    // agents and exits; without one, after a second signal, or when the page does not finish
    // in time, the agents are ended here.
    bool end_agents = false;
    bool signalled = false;
    asio::steady_timer grace(io);
    if (const int fd = platform::catch_ending_signals(); fd >= 0) {
        if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); copy >= 0) server.signals.assign(copy);
    }
    std::array<unsigned char, 16> caught{};
    std::function<void(beast::error_code, std::size_t)> on_signal;
    const auto wait_signal = [&] {
        server.signals.async_read_some(asio::buffer(caught),
                                       [&](beast::error_code ec, std::size_t n) { on_signal(ec, n); });
    };
    on_signal = [&](beast::error_code ec, std::size_t n) {
        if (server.stopping) return;
        if (ec) {
            if (ec == asio::error::would_block || ec == asio::error::try_again) wait_signal();
            return;
        }
        for (std::size_t i = 0; i < n && !server.stopping; ++i) {
            const int signal = caught[i];
            const std::string name = platform::signal_name(signal);
            if (signalled || !bridge->has_ready_page()) {
                log::info(kHeadlessLog, "{}: stopping", name);
                end_agents = true;
                server.stop(0);
                return;
            }
            signalled = true;
            log::info(kHeadlessLog, "{}: the page saves and exits", name);
            bridge->emit("confirm-close", Json{{"signal", name}});
            grace.expires_after(kSignalGrace);
            grace.async_wait([&](beast::error_code tec) {
                if (tec || server.stopping) return;
                log::info(kHeadlessLog, "the page did not exit in time: stopping");
                end_agents = true;
                server.stop(0);
            });
        }
        wait_signal();
    };
    if (server.signals.is_open()) wait_signal();
    spawn_detached(io.get_executor(), accept_loop(server));
    start_background_tasks(core);

    log::info(kHeadlessLog, "serving on http://127.0.0.1:{}/", bound);
    const std::string line = fmt::format("VORN_HEADLESS_URL=http://127.0.0.1:{}/?token={}\n", bound, token);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    io.run();

    // Nothing reaches the server's io_context once the workers are joined.
    server.gate->close();
    core.emitter.attach(nullptr);
    if (end_agents) stop_agents_blocking(core, std::chrono::seconds(15));
    // Shells end with their process trees, also when a signal stopped the server.
    end_all_shells_blocking(core.ctx.runtime, core.ctx.state.shells);
    stop_all_write_watchers();
    end_background_work(core);
    core.ctx.host = nullptr;
    return server.exit_code;
}

}  // namespace vorn
