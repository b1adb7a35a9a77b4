/*
 * Tests the message bridge between a page and the program, and the queue that gathers outgoing
 * messages into frames. In the bridge tests a fake page passes JSON text to receive(), a fake
 * dispatcher stores the resulting requests, and the test answers them through their responders
 * while a log records what the page is sent. Events take another path: emit() reaches pages that
 * have announced themselves as ready, or waits in a bounded list until one does. The queue tests
 * cover how messages are joined, when a flush is due, which pending flush may take the queue and
 * how buffers are reused.
 */
#include "host/bridge.hpp"

#include "base/json_text.hpp"
#include "error/app_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
namespace {

using ::testing::ElementsAre;

// Records what the bridge sends, in order; the log outlives the peer.
struct SentLog {
    // Guards both lists, which grow together: deliveries[i] belongs to texts[i]. Tests read
    // deliveries directly, without the lock, at points where no other thread is sending.
    std::mutex m;
    std::vector<std::string> texts;
    std::vector<Delivery> deliveries;
    std::vector<std::string> all() {
        std::lock_guard lk(m);
        return texts;
    }
};

// A page that only records. The log is held by shared_ptr, so a test can keep it and look at it
// after the page itself has been destroyed.
class FakePeer final : public BridgePeer {
public:
    explicit FakePeer(std::shared_ptr<SentLog> sent = std::make_shared<SentLog>()) : log(std::move(sent)) {}
    // May run on several threads at once when commands answer or events are emitted from them; the
    // lock keeps each text and its delivery at the same index.
    void send(std::string text, Delivery delivery) override {
        std::lock_guard lk(log->m);
        log->texts.push_back(std::move(text));
        log->deliveries.push_back(delivery);
    }
    std::vector<std::string> sent() { return log->all(); }
    std::vector<Json> sent_json() {
        std::vector<Json> out;
        // Parsing throws on invalid JSON, so a test that reads the log this way also fails if the
        // bridge sends a broken message.
        for (const auto& t : sent()) out.push_back(Json::parse(t));
        return out;
    }
    std::shared_ptr<SentLog> log;
};

// Stands in for the dispatcher: knows a few names and keeps each request so the test
// decides when and how it is answered.
struct FakeCommands {
    std::set<std::string> known{"get_preferences", "slow", "echo"};
    std::mutex m;
    std::vector<Request> requests;

    // Returns false for a name outside known, which tells the bridge to answer that the command
    // was not found. The lambda keeps a pointer to this object, so the tests declare it before the
    // bridge and it is destroyed after it.
    CommandInvoker invoker() {
        return [this](Request r) {
            if (!known.contains(r.cmd)) return false;
            std::lock_guard lk(m);
            requests.push_back(std::move(r));
            return true;
        };
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return requests.size();
    }
};

TEST(Bridge, InvokePassesNameAndArgumentsAndAnswersWithValue) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();

    bridge.receive(peer, R"({"kind":"invoke","id":17,"cmd":"echo","args":{"workspacePath":"/w","n":3}})");
    ASSERT_EQ(cmds.count(), 1u);
    EXPECT_EQ(cmds.requests[0].cmd, "echo");
    EXPECT_EQ(cmds.requests[0].args, Json::parse(R"({"workspacePath":"/w","n":3})"));
    // The message names no window, so this value is supplied by the bridge.
    EXPECT_EQ(cmds.requests[0].window, "main");
    EXPECT_TRUE(peer->sent().empty()) << "nothing is answered before the command answers";

    // theme is added before a and must come out first: the text comparison below relies on objects
    // keeping insertion order.
    Json value = Json::object();
    value["theme"] = "dark";
    value["a"] = 1;
    cmds.requests[0].respond(CommandResult(value));
    EXPECT_THAT(peer->sent(), ElementsAre(R"({"kind":"result","id":17,"ok":true,"value":{"theme":"dark","a":1}})"));
    EXPECT_THAT(peer->log->deliveries, ElementsAre(Delivery::Prompt)) << "an answer is not batched";
}

TEST(Bridge, CommandErrorIsSentAsItsText) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"invoke","id":5,"cmd":"echo","args":{}})");
    ASSERT_EQ(cmds.count(), 1u);
    cmds.requests[0].respond(CommandResult(err_text("Agent a1 not found")));
    EXPECT_THAT(peer->sent(), ElementsAre(R"({"kind":"result","id":5,"ok":false,"error":"Agent a1 not found"})"));
}

TEST(Bridge, MissingArgsAreAnEmptyObject) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"invoke","id":2,"cmd":"echo"})");
    ASSERT_EQ(cmds.count(), 1u);
    // Leaving args out is allowed, whereas an explicit null is refused in the table of malformed
    // messages further down.
    EXPECT_TRUE(cmds.requests[0].args.is_object());
    EXPECT_TRUE(cmds.requests[0].args.empty());
}

struct NameCase {
    std::string cmd;
    std::string error;
};

TEST(Bridge, NamesTheDispatcherDoesNotKnowOrTheHostDoesNotGrant) {
    // Names must match exactly, including letter case and the trailing space, which shows up as
    // two spaces in the error. A plugin: name with a bar is treated as a framework command and
    // refused by permission; without the bar it is just an unknown name.
    const std::vector<NameCase> cases = {
        {"nope", "Command nope not found"},
        {"Get_preferences", "Command Get_preferences not found"},
        {"get_preferences ", "Command get_preferences  not found"},
        {"plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:os|hostname", "Command plugin:os|hostname not allowed by ACL"},
        {"plugin:window", "Command plugin:window not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        FakeCommands cmds;
        Bridge bridge(cmds.invoker());
        auto peer = std::make_shared<FakePeer>();
        Json msg = {{"kind", "invoke"}, {"id", 9}, {"cmd", c.cmd}, {"args", Json::object()}};
        bridge.receive(peer, msg.dump());
        EXPECT_EQ(cmds.count(), 0u);
        const auto sent = peer->sent_json();
        ASSERT_EQ(sent.size(), 1u);
        Json expected = {{"kind", "result"}, {"id", 9}, {"ok", false}, {"error", c.error}};
        EXPECT_EQ(sent[0], expected);
    }
}

TEST(Bridge, GrantedFrameworkCommandsGoToTheHostNotTheDispatcher) {
    FakeCommands cmds;
    std::vector<std::string> framework_calls;
    // Returning false means the host does not grant the command, and the bridge then sends the
    // permission error itself. The granted command answers from inside the call, before receive()
    // returns.
    FrameworkInvoker framework = [&](const std::string& name, const Json&, Responder respond) {
        if (name != "plugin:window|minimize") return false;
        framework_calls.push_back(name);
        respond(CommandResult(Json(nullptr)));
        return true;
    };
    Bridge bridge(cmds.invoker(), framework);
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"invoke","id":1,"cmd":"plugin:window|minimize","args":{}})");
    bridge.receive(peer, R"({"kind":"invoke","id":2,"cmd":"plugin:window|maximize","args":{}})");
    EXPECT_THAT(framework_calls, ElementsAre("plugin:window|minimize"));
    EXPECT_EQ(cmds.count(), 0u);
    EXPECT_THAT(
        peer->sent(),
        ElementsAre(
            R"({"kind":"result","id":1,"ok":true,"value":null})",
            R"({"kind":"result","id":2,"ok":false,"error":"Command plugin:window|maximize not allowed by ACL"})"));
}

struct MalformedCase {
    std::string name;
    std::string text;
    // The error answered to id 7, or empty when the message is dropped without an answer.
    std::string error;
    // The error need only start with the text (the parser's own message follows).
    bool prefix = false;
};

// The JSON library's message goes on with details of the position, so only its start is compared.
constexpr std::string_view kNotJson = "Invalid bridge message: [json.exception.parse_error";

TEST(Bridge, MalformedMessagesAreAnsweredWhenTheyCarryAnIdAndDroppedOtherwise) {
    // Text that does not parse is still searched for a top-level id, so the page's call can fail
    // instead of waiting forever. An id inside args does not count, nor do brackets within
    // strings. In "cut short in the id" the 7 might be the start of a longer number, so nothing is
    // answered. Only whole numbers from 1 to 2^64-1 are ids, and 18446744073709551616 is one too
    // many.
    const std::vector<MalformedCase> cases = {
        {"cut short after the id", "{\"kind\":\"invoke\",\"id\":7,", std::string(kNotJson), true},
        {"lone surrogate", R"({"kind":"invoke","id":7,"cmd":"echo","args":{"text":"abc\ud83d"}})",
         std::string(kNotJson), true},
        {"lone surrogate before the id",
         R"({"kind":"invoke","cmd":"abc\udc00","args":{"a":[{"b":"]}"}],"c":1},"id":7})", std::string(kNotJson), true},
        {"id only inside args", R"({"kind":"invoke","cmd":"echo","args":{"id":7,"t":"\ud83d"}})", ""},
        {"cut short in the id", R"({"kind":"invoke","id":7)", ""},
        {"id with leading zero", R"({"kind":"invoke","id":07,"cmd":"\ud83d"})", ""},
        {"id beyond 64 bits", R"({"kind":"invoke","id":18446744073709551616,"cmd":"\ud83d"})", ""},
        {"empty", "", ""},
        {"plain text", "hello", ""},
        {"array", R"([{"kind":"invoke","id":7,"cmd":"echo"}])", ""},
        {"number", "7", ""},
        {"no id", R"({"kind":"invoke","cmd":"echo","args":{}})", ""},
        {"id zero", R"({"kind":"invoke","id":0,"cmd":"echo","args":{}})", ""},
        {"negative id", R"({"kind":"invoke","id":-7,"cmd":"echo","args":{}})", ""},
        {"fractional id", R"({"kind":"invoke","id":7.5,"cmd":"echo","args":{}})", ""},
        {"string id", R"({"kind":"invoke","id":"7","cmd":"echo","args":{}})", ""},
        {"null id", R"({"kind":"invoke","id":null,"cmd":"echo","args":{}})", ""},
        {"invalid utf-8", "{\"kind\":\"invoke\",\"id\":7,\"cmd\":\"e\xff\"}", std::string(kNotJson), true},
        {"no cmd", R"({"kind":"invoke","id":7,"args":{}})", "Invalid bridge message: cmd must be a string"},
        {"cmd number", R"({"kind":"invoke","id":7,"cmd":12,"args":{}})",
         "Invalid bridge message: cmd must be a string"},
        {"args array", R"({"kind":"invoke","id":7,"cmd":"echo","args":[1]})",
         "Invalid bridge message: args must be an object"},
        {"args string", R"({"kind":"invoke","id":7,"cmd":"echo","args":"x"})",
         "Invalid bridge message: args must be an object"},
        {"args null", R"({"kind":"invoke","id":7,"cmd":"echo","args":null})",
         "Invalid bridge message: args must be an object"},
        {"no kind", R"({"id":7,"cmd":"echo","args":{}})", "Invalid bridge message: missing kind"},
        {"kind number", R"({"kind":1,"id":7,"cmd":"echo","args":{}})", "Invalid bridge message: missing kind"},
        {"unknown kind", R"({"kind":"call","id":7,"cmd":"echo","args":{}})",
         "Invalid bridge message: unknown kind call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCommands cmds;
        Bridge bridge(cmds.invoker());
        auto peer = std::make_shared<FakePeer>();
        bridge.receive(peer, c.text);
        EXPECT_EQ(cmds.count(), 0u) << "a malformed message never reaches a command";
        const auto sent = peer->sent_json();
        if (c.error.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            // Exactly one answer: a message with several things wrong must not settle the same id
            // twice.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]["kind"], "result");
            EXPECT_EQ(sent[0]["id"], 7);
            EXPECT_EQ(sent[0]["ok"], false);
            if (c.prefix) {
                EXPECT_TRUE(sent[0]["error"].get<std::string>().starts_with(c.error)) << sent[0]["error"];
            } else {
                EXPECT_EQ(sent[0]["error"], c.error);
            }
        }
    }
}

// A frame nested this deep, holding id 7 when `with_id`.
std::string deep_frame(std::size_t depth, bool with_id) {
    std::string text = with_id ? R"({"kind":"invoke","id":7,"cmd":"echo","args":{"v":)"
                               : R"({"kind":"invoke","cmd":"echo","args":{"v":)";
    // The arrays sit inside the args object within the outer object, so the whole frame is depth +
    // 2 levels deep.
    text += std::string(depth, '[');
    text += std::string(depth, ']');
    text += "}}";
    return text;
}

TEST(Bridge, DeepFramesAreRefusedWithoutReachingACommand) {
    // Far beyond the limit, and deep enough that handling it by plain recursion could exhaust the
    // stack.
    constexpr std::size_t kDepth = 100000;
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, deep_frame(kDepth, true));
    bridge.receive(peer, deep_frame(kDepth, false));
    EXPECT_EQ(cmds.count(), 0u);
    const auto sent = peer->sent_json();
    ASSERT_EQ(sent.size(), 1u) << "only the frame with an id is answered";
    EXPECT_EQ(sent[0]["id"], 7);
    EXPECT_EQ(sent[0]["error"], "Invalid bridge message: JSON nested deeper than 512 levels");

    // Within the bound the value arrives whole.
    bridge.receive(peer, deep_frame(kMaxJsonDepth - 3, true));
    // The frame just sent holds kMaxJsonDepth - 3 arrays, which with the two objects around them
    // makes kMaxJsonDepth - 1 levels, just under the bound.
    ASSERT_EQ(cmds.count(), 1u);
    const Json* v = &cmds.requests[0].args["v"];
    std::size_t depth = 0;
    // Steps inwards until it meets the empty innermost array, so the count ends one below the
    // number of arrays: [[[]]] takes two steps for three levels. That is why 1 is added in the
    // check.
    while (v->is_array() && !v->empty()) {
        v = &(*v)[0];
        ++depth;
    }
    EXPECT_EQ(depth + 1, kMaxJsonDepth - 3);
}

TEST(Bridge, ErrorsQuotingCallerTextsStayShort) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    // 5 MiB of x goes through each route that quotes the caller: an unknown command, a refused
    // plugin command, an unknown kind, a parse error and finally the error text of a command
    // itself.
    const std::string huge(5u << 20, 'x');
    bridge.receive(peer, R"({"kind":"invoke","id":1,"cmd":")" + huge + R"(","args":{}})");
    bridge.receive(peer, R"({"kind":"invoke","id":2,"cmd":"plugin:)" + huge + R"(|x","args":{}})");
    bridge.receive(peer, R"({"kind":")" + huge + R"(","id":3})");
    bridge.receive(peer, R"({"kind":"invoke","id":4,"cmd":"echo","args":{"t":")" + huge + R"(\ud800"}})");
    bridge.receive(peer, R"({"kind":"invoke","id":5,"cmd":"echo","args":{}})");
    // Only id 5 names a known command in a valid message. The other four were answered inside
    // receive(), so the log is in id order.
    ASSERT_EQ(cmds.count(), 1u);
    cmds.requests[0].respond(CommandResult(Err{"Invalid path: " + huge}));
    const auto sent = peer->sent_json();
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& m : sent) {
        SCOPED_TRACE(m["id"].dump());
        const std::string error = m["error"];
        // The limit applies to the quoted text; the whole error may be at most 64 bytes longer.
        EXPECT_LE(error.size(), kMaxErrorTextBytes + 64);
        EXPECT_NE(error.find("xxxx"), std::string::npos) << "the start of the value is kept: " << error;
        EXPECT_NE(error.find(" more bytes)"), std::string::npos) << "the cut is marked: " << error;
    }
    EXPECT_TRUE(sent[0]["error"].get<std::string>().starts_with("Command xxx")) << sent[0]["error"];
}

TEST(Bridge, LargeIdsAreEchoedExactly) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    // This is 2^64-1, the largest id. Going through a double would round it, since those hold
    // whole numbers exactly only up to 2^53.
    bridge.receive(peer, R"({"kind":"invoke","id":18446744073709551615,"cmd":"nope","args":{}})");
    EXPECT_THAT(
        peer->sent(),
        ElementsAre(R"({"kind":"result","id":18446744073709551615,"ok":false,"error":"Command nope not found"})"));
}

TEST(Bridge, EachCallIsAnsweredOnceEvenWhenACommandAnswersTwice) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"invoke","id":3,"cmd":"echo","args":{}})");
    ASSERT_EQ(cmds.count(), 1u);
    Responder respond = cmds.requests[0].respond;
    // The copy must share the answered state with the original. If each copy kept its own, the
    // second call would send another result for id 3.
    Responder copy = respond;
    respond(CommandResult(Json(1)));
    copy(CommandResult(Json(2)));
    respond(CommandResult(err_text("late")));
    EXPECT_THAT(peer->sent(), ElementsAre(R"({"kind":"result","id":3,"ok":true,"value":1})"));
}

TEST(Bridge, ResultsFromManyThreadsInAnyOrderReachTheirIdsOnce) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    constexpr int kCalls = 64;
    for (int id = 1; id <= kCalls; ++id) {
        Json msg = {{"kind", "invoke"}, {"id", id}, {"cmd", "echo"}, {"args", {{"n", id}}}};
        bridge.receive(peer, msg.dump());
    }
    ASSERT_EQ(cmds.count(), static_cast<std::size_t>(kCalls));
    // All messages have been received by now, so the list can be moved out without the lock, and
    // the threads below only read it.
    std::vector<Request> reqs = std::move(cmds.requests);
    std::reverse(reqs.begin(), reqs.end());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reqs, t] {
            // Thread t takes t, t + 4, t + 8 and so on, so each of the 64 requests is answered by
            // exactly one thread, 16 apiece, without further coordination.
            for (std::size_t i = static_cast<std::size_t>(t); i < reqs.size(); i += 4) {
                reqs[i].respond(CommandResult(Json(reqs[i].args["n"].get<int>() * 10)));
            }
        });
    }
    for (auto& th : threads) th.join();

    std::map<std::uint64_t, int> values;
    for (const auto& m : peer->sent_json()) {
        const auto id = m["id"].get<std::uint64_t>();
        EXPECT_FALSE(values.contains(id)) << "id " << id << " answered twice";
        values[id] = m["value"].get<int>();
    }
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kCalls));
    // A value is ten times its id, so an answer delivered under another call's id would be
    // noticed.
    for (const auto& [id, v] : values) EXPECT_EQ(v, static_cast<int>(id) * 10);
}

TEST(Bridge, AnswerAfterThePeerIsGoneIsDropped) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    // Kept by the test so that there is still something to inspect once the page is gone.
    auto log = std::make_shared<SentLog>();
    auto peer = std::make_shared<FakePeer>(log);
    bridge.receive(peer, R"({"kind":"invoke","id":4,"cmd":"slow","args":{}})");
    bridge.disconnect(*peer);
    peer.reset();
    ASSERT_EQ(cmds.count(), 1u);
    // The request outlives its page: the responder must notice that and do nothing, not write to a
    // destroyed object.
    cmds.requests[0].respond(CommandResult(Json("late")));
    EXPECT_TRUE(log->all().empty());
}

TEST(Bridge, InvalidUtf8InResultsAndEventsIsReplacedNotThrown) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    bridge.receive(peer, R"({"kind":"invoke","id":1,"cmd":"echo","args":{}})");
    ASSERT_EQ(cmds.count(), 1u);
    // The c is added separately because "\xffc" would be read as one hexadecimal escape. A byte of
    // 0xff cannot occur in UTF-8, and serialising it strictly would throw.
    cmds.requests[0].respond(CommandResult(Json(std::string("ab\xff") + "c")));
    // 0xc3 announces a two-byte character whose second byte is absent, so a text that was cut in
    // mid-character is covered as well.
    bridge.emit("agent-output", Json{{"data", std::string("\xc3")}});
    const auto sent = peer->sent_json();
    ASSERT_EQ(sent.size(), 2u);
    // EF BF BD is U+FFFD, the replacement character. It takes the place of the bad byte alone, and
    // the letters around it survive.
    EXPECT_EQ(sent[0]["value"],
              "ab\xEF\xBF\xBD"
              "c");
    EXPECT_EQ(sent[1]["payload"]["data"], "\xEF\xBF\xBD");
}

TEST(Bridge, EventsGoOnlyToReadyPagesWithKindEventAndPayload) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto ready = std::make_shared<FakePeer>();
    auto other = std::make_shared<FakePeer>();
    bridge.receive(ready, R"({"kind":"ready"})");
    // This page has sent a call but not ready, so it gets its own answer and no events.
    bridge.receive(other, R"({"kind":"invoke","id":1,"cmd":"nope","args":{}})");
    bridge.emit("agent-exit", Json{{"id", "a1"}, {"code", 0}});
    EXPECT_THAT(ready->sent(), ElementsAre(R"({"kind":"event","event":"agent-exit","payload":{"id":"a1","code":0}})"));
    EXPECT_THAT(ready->log->deliveries, ElementsAre(Delivery::Batched));
    EXPECT_EQ(other->sent().size(), 1u) << "only its own result";
    EXPECT_THAT(other->log->deliveries, ElementsAre(Delivery::Prompt)) << "a refusal is an answer too";
    EXPECT_EQ(bridge.queued_events(), 0u);
}

TEST(Bridge, EventsWithNoReadyPageAreKeptAndFlushedInOrderToTheFirstReadyPage) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto early = std::make_shared<FakePeer>();
    bridge.emit("e", Json(1));
    bridge.receive(early, R"({"kind":"invoke","id":1,"cmd":"nope","args":{}})");
    bridge.emit("e", Json(2));
    // The call in between does not make the page ready, so neither event has left.
    EXPECT_EQ(bridge.queued_events(), 2u);

    auto first = std::make_shared<FakePeer>();
    auto second = std::make_shared<FakePeer>();
    // Announcing ready hands over the waiting events 1 and 2 at once. The second page comes when
    // the list is already empty and therefore sees only event 3.
    bridge.receive(first, R"({"kind":"ready"})");
    bridge.receive(second, R"({"kind":"ready"})");
    bridge.emit("e", Json(3));

    std::vector<Json> payloads;
    for (const auto& m : first->sent_json()) payloads.push_back(m["payload"]);
    EXPECT_THAT(payloads, ElementsAre(Json(1), Json(2), Json(3)));
    EXPECT_THAT(second->sent(), ElementsAre(R"({"kind":"event","event":"e","payload":3})"));
    EXPECT_EQ(bridge.queued_events(), 0u);
}

TEST(Bridge, TheEventQueueDropsTheOldestBeyondItsLimit) {
    FakeCommands cmds;
    // The last argument is the number of events kept while no page is ready. With five emitted and
    // room for three, 1 and 2 are gone.
    Bridge bridge(cmds.invoker(), {}, 3);
    for (int i = 1; i <= 5; ++i) bridge.emit("e", Json(i));
    EXPECT_EQ(bridge.queued_events(), 3u);
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    std::vector<Json> payloads;
    for (const auto& m : peer->sent_json()) payloads.push_back(m["payload"]);
    EXPECT_THAT(payloads, ElementsAre(Json(3), Json(4), Json(5)));
}

TEST(Bridge, ASecondReadyDoesNotDuplicateEvents) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    bridge.receive(peer, R"({"kind":"ready"})");
    bridge.emit("e", Json(1));
    // A page registered twice would receive this event twice.
    EXPECT_EQ(peer->sent().size(), 1u);
}

TEST(Bridge, AfterTheLastReadyPageLeavesEventsAreQueuedAgain) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto gone = std::make_shared<FakePeer>();
    bridge.receive(gone, R"({"kind":"ready"})");
    bridge.emit("e", Json(1));
    // Removes the only ready page, so event 2 has to wait for the next one.
    bridge.disconnect(*gone);
    bridge.emit("e", Json(2));

    // A peer that vanished without a disconnect no longer counts as ready either.
    auto dropped = std::make_shared<FakePeer>();
    bridge.receive(dropped, R"({"kind":"ready"})");
    // The log has to be fetched before the reset, after which the pointer to the page is null.
    auto dropped_log = dropped->log;
    // The bridge must not keep the page alive: once the test lets go, the page no longer counts as
    // ready and event 3 is queued.
    dropped.reset();
    bridge.emit("e", Json(3));

    auto next = std::make_shared<FakePeer>();
    bridge.receive(next, R"({"kind":"ready"})");
    std::vector<Json> payloads;
    for (const auto& m : next->sent_json()) payloads.push_back(m["payload"]);
    EXPECT_THAT(payloads, ElementsAre(Json(3)));
    EXPECT_EQ(gone->sent().size(), 1u);
    // The flush on `dropped`'s ready took event 2.
    EXPECT_THAT(dropped_log->all(), ElementsAre(R"({"kind":"event","event":"e","payload":2})"));
}

TEST(Bridge, EventsFromManyThreadsKeepEachThreadsOrder) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&bridge, t] {
            for (int i = 0; i < kEach; ++i) bridge.emit("e", Json{{"t", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    // Holds the next index expected from each thread. The threads may interleave in any way, but
    // within one thread the numbers must run 0, 1, 2 without gaps.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const auto& m : peer->sent_json()) {
        const int t = m["payload"]["t"].get<int>();
        EXPECT_EQ(m["payload"]["i"].get<int>(), next[static_cast<std::size_t>(t)]);
        ++next[static_cast<std::size_t>(t)];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Shows the basic contract: push() answers true when the caller has to arrange a flush, and take()
// empties the queue into one frame. A single message is sent unwrapped, several are wrapped in a
// batch object.
TEST(OutboundQueue, ALoneMessageLeavesAsItIsAndSeveralAsOneBatchInOrder) {
    OutboundQueue q;
    EXPECT_TRUE(q.push(R"({"kind":"event","event":"a","payload":1})")) << "the first message schedules a flush";
    EXPECT_EQ(q.take(), R"({"kind":"event","event":"a","payload":1})");
    EXPECT_EQ(q.take(), "") << "nothing queued, no frame";

    EXPECT_TRUE(q.push(R"({"kind":"result","id":1,"ok":true,"value":null})"));
    EXPECT_FALSE(q.push(R"({"kind":"event","event":"b","payload":{"x":[1,2]}})")) << "a flush is already due";
    EXPECT_FALSE(q.push(R"({"kind":"event","event":"c","payload":"s"})"));
    const Json frame = Json::parse(q.take());
    EXPECT_EQ(frame["kind"], "batch");
    ASSERT_EQ(frame["messages"].size(), 3u);
    EXPECT_EQ(frame["messages"][0]["id"], 1);
    EXPECT_EQ(frame["messages"][1]["payload"]["x"][1], 2);
    EXPECT_EQ(frame["messages"][2]["event"], "c");
    // Taking the frame settles the pending flush. Were that state not reset, this message would
    // wait with nobody due to send it.
    EXPECT_TRUE(q.push("{}")) << "after a take the next message schedules again";
}

// Sends a batch of a large message and a small one, checks the frame, and hands its buffer
// back to the queue as a transport does once the frame is sent. Answers that buffer's room.
std::size_t send_a_large_batch_and_recycle(OutboundQueue& q, std::size_t large_bytes) {
    const std::string first = R"({"kind":"event","event":"out","payload":")" + std::string(large_bytes, 'x') + R"("})";
    const std::string second = R"({"kind":"event","event":"activity","payload":1})";
    q.push(first);
    q.push(second);
    // Gives the messages joined by commas without the batch wrapper, plus their number, so a
    // transport can build the frame itself and return the buffer.
    OutboundQueue::Messages taken = q.take_messages();
    EXPECT_EQ(taken.count, 2u);
    EXPECT_EQ(taken.joined, first + "," + second);
    // Has to be read before the move, which leaves the string in an unspecified state.
    const std::size_t room = taken.joined.capacity();
    q.recycle(std::move(taken.joined));
    return room;
}

TEST(OutboundQueue, ARecycledBufferTakesTheNextMessagesWithoutLeftoversOfTheLast) {
    OutboundQueue q;
    send_a_large_batch_and_recycle(q, 100000);

    // The frame just sent becomes the queue's buffer again: a short lone message must not
    // carry any of the long batch that was in it.
    q.push(R"({"kind":"result","id":7,"ok":true,"value":null})");
    // The old frame was over 100000 bytes long; if the buffer were reused without being cleared,
    // its remains would show up here.
    EXPECT_EQ(q.take(), R"({"kind":"result","id":7,"ok":true,"value":null})");
    q.push(R"({"kind":"event","event":"c","payload":3})");
    q.push(R"({"kind":"event","event":"d","payload":4})");
    const Json parsed = Json::parse(q.take());
    ASSERT_EQ(parsed["messages"].size(), 2u);
    EXPECT_EQ(parsed["messages"][1]["payload"], 4);
    EXPECT_TRUE(q.take().empty()) << "nothing queued, no frame";
}

// A transport that hands the buffer of each frame back gathers the next frames in it: the
// messages stay whole and in order, and the room of a burst is given back once frames are small.
TEST(OutboundQueue, RecycledBuffersCarryTheNextFramesWholeAndAreGivenBackWhenQuiet) {
    OutboundQueue q;
    // 200u << 10 is 204800 bytes, so the buffer handed back has at least that much room.
    const std::size_t room = send_a_large_batch_and_recycle(q, 200u << 10);

    // The next frame, a burst of output, is gathered in the handed-back buffer, cleared of
    // the old messages. (A large message alone keeps its own buffer instead.)
    const std::string chunk = R"({"kind":"event","event":"out","payload":")" + std::string(4000, 'y') + R"("})";
    std::string burst;
    // Forty chunks of 4043 bytes and 39 commas come to 161759 bytes, which fits in the recycled
    // buffer without growing it.
    for (int i = 0; i < 40; ++i) {
        q.push(chunk);
        burst += (i ? "," : "") + chunk;
    }
    OutboundQueue::Messages taken = q.take_messages();
    EXPECT_EQ(taken.count, 40u);
    EXPECT_EQ(taken.joined, burst);
    EXPECT_GE(taken.joined.capacity(), room) << "the recycled buffer was not used";
    q.recycle(std::move(taken.joined));

    // A small frame: the burst is over, and the next frame starts in a small buffer again.
    q.push("{}");
    taken = q.take_messages();
    EXPECT_EQ(taken.joined, "{}");
    q.recycle(std::move(taken.joined));
    // The first small frame may still have used the big buffer. Handing that one back after so
    // little use is what lets its memory go, so the second small frame is the one measured.
    q.push("{}");
    taken = q.take_messages();
    EXPECT_EQ(taken.joined, "{}");
    EXPECT_LT(taken.joined.capacity(), room) << "the room of the burst was kept while the page is quiet";
}

TEST(OutboundQueue, FlushesAreSpacedButALoneMessageWaitsNoLongerThanTheInterval) {
    OutboundQueue q;
    EXPECT_EQ(q.flush_delay(), std::chrono::steady_clock::duration::zero()) << "never flushed: at once";
    q.push("{}");
    // Taken before the flush, so that took covers at least the time since it. This makes the
    // interval minus took a lower bound for the delay that slowness cannot break.
    const auto before = std::chrono::steady_clock::now();
    q.take();
    const auto delay = q.flush_delay();
    const auto took = std::chrono::steady_clock::now() - before;
    // The wait is what is left of the interval since the flush: a loaded machine may have used
    // some or all of it between the two calls.
    EXPECT_LE(delay, OutboundQueue::kFlushInterval);
    // If more than the interval has passed, the right side is negative and the check holds
    // trivially.
    EXPECT_GE(delay, OutboundQueue::kFlushInterval - took);
    if (took < OutboundQueue::kFlushInterval / 2) {
        EXPECT_GT(delay, std::chrono::steady_clock::duration::zero());
    }
}

// A large answer (a listing of a big repository) is a one-off: its buffer is not kept for
// the frames after it, so an idle page does not hold the answer's size. A burst of events is
// still gathered in the buffer of the frame before.
TEST(OutboundQueue, AnAnswersBufferIsNotKeptForLaterFrames) {
    const std::string answer = R"({"kind":"result","id":3,"ok":true,"value":")" + std::string(1u << 20, 'a') + R"("})";
    const std::string event = R"({"kind":"event","event":"out","payload":")" + std::string(1u << 20, 'e') + R"("})";
    struct Case {
        const char* name;
        std::string message;
        Delivery delivery;
        // Whether the frame after this one is gathered in the buffer that was handed back.
        bool kept;
    };
    const std::vector<Case> cases = {
        {"an answer", answer, Delivery::Prompt, false},
        {"an event", event, Delivery::Batched, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundQueue q;
        // A large message that is alone brings its own buffer along, so the 1 MiB text's memory is
        // what take_messages() hands out and recycle() gets back.
        q.push(c.message, c.delivery);
        OutboundQueue::Messages taken = q.take_messages();
        ASSERT_EQ(taken.count, 1u);
        const std::size_t room = taken.joined.capacity();
        q.recycle(std::move(taken.joined));
        // Two messages, so that they have to be gathered in the queue's own buffer and its
        // capacity reveals which one that is.
        q.push(R"({"kind":"event","event":"b","payload":1})");
        q.push(R"({"kind":"event","event":"c","payload":2})");
        taken = q.take_messages();
        EXPECT_EQ(taken.count, 2u);
        EXPECT_EQ(taken.joined.capacity() >= room, c.kept) << taken.joined.capacity() << " against " << room;
    }
}

// Frames are spaced while batched messages flow; an answer that left alone does not make the
// event right behind it (the echo of the key it acknowledged) wait out the interval.
TEST(OutboundQueue, AFrameOfAnswersAloneDoesNotDelayTheNextMessage) {
    OutboundQueue q;
    q.push(R"({"kind":"result","id":1,"ok":true,"value":null})", Delivery::Prompt);
    EXPECT_EQ(q.take_messages().count, 1u);
    // push_for_flush() gives the delay and a ticket when a flush is needed, and nothing when the
    // one already asked for will do. No interval was started by the answer's frame, so the delay
    // is zero.
    const auto after_answer = q.push_for_flush(R"({"kind":"event","event":"agent-output","payload":1})");
    ASSERT_TRUE(after_answer);
    EXPECT_EQ(after_answer->delay, std::chrono::steady_clock::duration::zero());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(q.take_messages().count, 1u);
    // That event's frame counts: the next batched message is spaced from it (unless a loaded
    // machine spent the interval between the two calls).
    const auto after_event = q.push_for_flush(R"({"kind":"event","event":"agent-output","payload":2})");
    ASSERT_TRUE(after_event);
    // The strict check runs only if less than half the interval has gone by, because on a slow
    // machine the remaining wait may really be zero.
    if (std::chrono::steady_clock::now() - before < OutboundQueue::kFlushInterval / 2) {
        EXPECT_GT(after_event->delay, std::chrono::steady_clock::duration::zero());
    }
}

TEST(OutboundQueue, AnAnswerIsNotHeldBackByTheIntervalNorByADelayedFlush) {
    OutboundQueue q;
    // One flush of an ordinary message starts the interval; without it the following delays would
    // all be zero.
    q.push("{}");
    q.take();
    EXPECT_TRUE(q.push(R"({"kind":"event","event":"a","payload":1})")) << "a delayed flush is scheduled";
    EXPECT_GT(q.flush_delay(), std::chrono::steady_clock::duration::zero());
    EXPECT_TRUE(q.push(R"({"kind":"result","id":7,"ok":true,"value":1})", Delivery::Prompt))
        << "the answer asks for a flush of its own";
    EXPECT_EQ(q.flush_delay(), std::chrono::steady_clock::duration::zero());
    // Pushing returns true again only when the new message needs to leave sooner than the flush
    // already due. The first answer has brought that down to zero, so the second changes nothing.
    EXPECT_FALSE(q.push(R"({"kind":"result","id":8,"ok":true,"value":2})", Delivery::Prompt))
        << "one prompt flush is enough for every answer queued before it runs";
    const Json frame = Json::parse(q.take());
    ASSERT_EQ(frame["messages"].size(), 3u) << "the event leaves with the answers, still first";
    EXPECT_EQ(frame["messages"][0]["event"], "a");
    EXPECT_EQ(q.take(), "") << "the delayed flush then finds nothing";
    q.push("{}");
    // The frame contained an event besides the answers, so it counts for spacing, unlike a frame
    // of answers alone.
    EXPECT_GT(q.flush_delay(), std::chrono::steady_clock::duration::zero()) << "events are spaced again";
}

TEST(OutboundQueue, BackgroundMessagesAreSentOnceAFrameAndAloneWaitLonger) {
    const std::string a = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"a"}})";
    const std::string b = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"b"}})";
    const std::string out = R"({"kind":"event","event":"agent-output","payload":{"agent_id":"a","data":"x"}})";
    OutboundQueue q;
    q.push("{}");
    q.take();
    EXPECT_TRUE(q.push(a, Delivery::Background)) << "the first message of a frame schedules it";
    EXPECT_GT(q.flush_delay(), OutboundQueue::kFlushInterval) << "background alone waits the longer interval";
    // Repeats are recognised by their full text, so a is dropped while b, for another agent, is
    // kept.
    EXPECT_FALSE(q.push(a, Delivery::Background)) << "a repeat within the frame is dropped";
    EXPECT_FALSE(q.push(b, Delivery::Background));
    EXPECT_TRUE(q.push(out)) << "other output asks for a sooner flush";
    EXPECT_LE(q.flush_delay(), OutboundQueue::kFlushInterval);
    // The repeat is still dropped after other output has joined the frame.
    EXPECT_FALSE(q.push(a, Delivery::Background));
    EXPECT_FALSE(q.push(out)) << "the sooner flush is scheduled already";
    const Json frame = Json::parse(q.take());
    // Pushed were a, a, b, out, a, out. Two repeats of a are gone, but both copies of out remain:
    // only background messages are merged, since ordinary output may legitimately repeat.
    ASSERT_EQ(frame["messages"].size(), 4u);
    EXPECT_EQ(frame["messages"][0]["payload"]["agent_id"], "a");
    EXPECT_EQ(frame["messages"][1]["payload"]["agent_id"], "b");
    EXPECT_EQ(frame["messages"][2]["event"], "agent-output");
    EXPECT_EQ(frame["messages"][3]["event"], "agent-output");
    // A new frame sends it again.
    EXPECT_TRUE(q.push(a, Delivery::Background));
    EXPECT_EQ(q.take(), a);
    // A frame that starts with other messages keeps the usual interval.
    q.push(out);
    // Adding a background message to a frame that already has ordinary output must not lengthen
    // its wait.
    q.push(b, Delivery::Background);
    EXPECT_LE(q.flush_delay(), OutboundQueue::kFlushInterval);
}

// An agent that goes on printing repeats its activity: a frame of nothing but what left a
// moment ago waits the long interval, while an agent that starts printing is told soon.
TEST(OutboundQueue, RepeatsOfWhatJustLeftWaitLongerThanNews) {
    const std::string a = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"a"}})";
    const std::string b = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"b"}})";
    const std::string c = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"c"}})";
    OutboundQueue q;
    ASSERT_TRUE(q.push(a, Delivery::Background));
    EXPECT_EQ(q.take(), a);

    const auto repeat = q.push_for_flush(a, Delivery::Background);
    ASSERT_TRUE(repeat);
    // There are two waiting times for background messages: kBackgroundInterval for something new
    // and the longer kRepeatInterval when everything queued was also in a frame that left
    // recently.
    EXPECT_GT(repeat->delay, OutboundQueue::kBackgroundInterval) << "only a repeat: the long wait";
    EXPECT_LE(repeat->delay, OutboundQueue::kRepeatInterval);
    const auto news = q.push_for_flush(b, Delivery::Background);
    ASSERT_TRUE(news) << "news asks for a sooner flush";
    EXPECT_LE(news->delay, OutboundQueue::kBackgroundInterval);
    EXPECT_FALSE(q.push_for_flush(c, Delivery::Background)) << "the sooner flush is asked for already";
    // b asked for an earlier flush and so made the first ticket void. Its timer finds nothing to
    // take, and the messages stay for the newer ticket.
    EXPECT_EQ(q.take_messages(repeat->ticket).count, 0u) << "the overtaken wait takes nothing";
    EXPECT_EQ(q.take_messages(news->ticket).joined, a + "," + b + "," + c);

    // All three just left; any of them alone waits long again, and other messages do not.
    const auto later = q.push_for_flush(c, Delivery::Background);
    ASSERT_TRUE(later);
    EXPECT_GT(later->delay, OutboundQueue::kBackgroundInterval);
    const auto answer = q.push_for_flush(R"({"kind":"result","id":1,"ok":true,"value":null})");
    ASSERT_TRUE(answer);
    // An ordinary message shortens the wait to the usual interval and takes the waiting repeat
    // along, hence two messages in the next frame.
    EXPECT_LE(answer->delay, OutboundQueue::kFlushInterval);
    EXPECT_EQ(q.take_messages(answer->ticket).count, 2u);

    // What left longer ago than the repeat interval is news again.
    std::this_thread::sleep_for(OutboundQueue::kRepeatInterval + std::chrono::milliseconds(20));
    const auto again = q.push_for_flush(a, Delivery::Background);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->delay, std::chrono::steady_clock::duration::zero());
}

// A transport that cannot call back a pending timer (the window's) gets one frame per flush
// asked for: a timer overtaken by a sooner flush takes nothing when it fires, in this frame
// or a later one, so every message leaves once, in order, and frames keep their spacing.
TEST(OutboundQueue, OnlyTheLatestFlushAskedForTakesTheQueue) {
    const std::string a = R"({"kind":"event","event":"agent-activity","payload":{"agent_id":"a"}})";
    const std::string out = R"({"kind":"event","event":"agent-output","payload":{"agent_id":"a","data":"x"}})";
    OutboundQueue q;
    q.push("{}");
    q.take();
    const auto background = q.push_for_flush(a, Delivery::Background);
    ASSERT_TRUE(background);
    EXPECT_GT(background->delay, OutboundQueue::kFlushInterval);
    EXPECT_FALSE(q.push_for_flush(a, Delivery::Background)) << "a repeat asks for nothing";
    const auto sooner = q.push_for_flush(out);
    ASSERT_TRUE(sooner);
    EXPECT_LE(sooner->delay, OutboundQueue::kFlushInterval);
    // The first timer was set for later than the second but could still fire at any point, so it
    // has to present its ticket and gets nothing with an old one.
    EXPECT_EQ(q.take_messages(background->ticket).count, 0u) << "the overtaken timer takes nothing";
    OutboundQueue::Messages taken = q.take_messages(sooner->ticket);
    EXPECT_EQ(taken.count, 2u);
    EXPECT_EQ(taken.joined, a + "," + out);

    // The next frame's timer is the one that sends it; the old ones, firing late, take nothing.
    const auto next = q.push_for_flush(a, Delivery::Background);
    ASSERT_TRUE(next);
    // Old tickets must stay void for later frames too. If they matched again, a late timer would
    // send this frame before its wait is over and leave the right timer with nothing.
    EXPECT_EQ(q.take_messages(background->ticket).count, 0u);
    EXPECT_EQ(q.take_messages(sooner->ticket).count, 0u);
    EXPECT_EQ(q.take_messages(next->ticket).joined, a);

    // A prompt message overtakes a pending batched flush the same way.
    const auto batched = q.push_for_flush(out);
    const auto prompt = q.push_for_flush(R"({"kind":"result","id":1,"ok":true,"value":null})", Delivery::Prompt);
    ASSERT_TRUE(batched && prompt);
    EXPECT_EQ(prompt->delay, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(q.take_messages(prompt->ticket).count, 2u);
    // Here the older timer fires after the frame has gone and finds its ticket void and the queue
    // empty.
    EXPECT_EQ(q.take_messages(batched->ticket).count, 0u);
}

// What counts towards the bound on a page that stopped reading: events, not the answers it
// asked for, however large.
TEST(OutboundQueue, AnswersDoNotCountAsABacklogButEventsDo) {
    const std::string big(8u << 20, 'x');
    const std::string answer = R"({"kind":"result","id":3,"ok":true,"value":")" + big + R"("})";
    const std::string event = R"({"kind":"event","event":"agent-output","payload":")" + big + R"("})";
    // An event whose name is result contains the same words as an answer; it still has to count in
    // full.
    const std::string lookalike = R"({"kind":"event","event":"result","payload":")" + big + R"("})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Delivery>> pushed;
        // Bounds for the bytes that nobody asked for. They leave some slack because separators
        // between messages may or may not be counted.
        std::size_t min_unasked, max_unasked;
    };
    // The fourth row pushes one event as Prompt and it still counts, so the kind of message
    // decides and not how urgently it is sent. Two events give twice their size plus at most one
    // comma.
    const std::vector<Case> cases = {
        {"a large answer alone", {{answer, Delivery::Prompt}}, 0, 0},
        {"two answers", {{answer, Delivery::Prompt}, {answer, Delivery::Prompt}}, 0, 16},
        {"an answer, then an event", {{answer, Delivery::Prompt}, {"{}", Delivery::Batched}}, 2, 16},
        {"events", {{event, Delivery::Batched}, {event, Delivery::Prompt}}, 2 * event.size(), 2 * event.size() + 1},
        {"an event naming a result", {{lookalike, Delivery::Batched}}, lookalike.size(), lookalike.size()},
    };
    for (const Case& c : cases) {
        OutboundQueue q;
        for (const auto& [text, delivery] : c.pushed) q.push(text, delivery);
        EXPECT_GE(q.unasked_bytes(), c.min_unasked) << c.name;
        EXPECT_LE(q.unasked_bytes(), c.max_unasked) << c.name;
        EXPECT_GE(q.queued_bytes(), q.unasked_bytes()) << c.name;
        q.take();
        EXPECT_EQ(q.unasked_bytes(), 0u) << c.name << ": taken";
        // Taking the frame and closing the queue both have to clear this count; what remained
        // would be charged to a page that has already been given everything.
        q.push(event);
        EXPECT_EQ(q.unasked_bytes(), event.size()) << c.name << ": the next frame counts afresh";
        q.close();
        EXPECT_EQ(q.unasked_bytes(), 0u) << c.name << ": closed";
    }
}

TEST(OutboundQueue, AClosedQueueDropsWhatItHeldAndEverythingLater) {
    OutboundQueue q;
    q.push(R"({"a":1})");
    q.close();
    EXPECT_EQ(q.queued_bytes(), 0u);
    // False also keeps the caller from scheduling a flush for a queue that will not deliver
    // anything more.
    EXPECT_FALSE(q.push(R"({"b":2})"));
    EXPECT_EQ(q.take(), "");
}

TEST(OutboundQueue, MessagesFromManyThreadsAllArriveOnceInEachThreadsOrder) {
    OutboundQueue q;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<Json> got;
    std::atomic<bool> done{false};
    std::thread drain([&] {
        for (;;) {
            // Read before taking, not after. Once done is seen here, all writers have finished, so
            // the take that follows collects whatever was left; checking afterwards could miss
            // messages pushed between the take and the check.
            const bool last = done.load();
            if (const std::string frame = q.take(); !frame.empty()) {
                const Json f = Json::parse(frame);
                // The writers' messages have only the keys t and i, so a messages key identifies a
                // batch.
                if (f.contains("messages")) {
                    for (const auto& m : f["messages"]) got.push_back(m);
                } else {
                    got.push_back(f);
                }
            }
            if (last) break;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&q, t] {
            for (int i = 0; i < kEach; ++i) q.push(Json{{"t", t}, {"i", i}}.dump());
        });
    for (auto& w : writers) w.join();
    done = true;
    drain.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::map<int, int> next;
    // A missing map entry starts at 0, so each thread's numbers must count up from there. Together
    // with the exact total this rules out losses and duplicates.
    for (const auto& m : got) EXPECT_EQ(m["i"].get<int>(), next[m["t"].get<int>()]++);
}

TEST(Bridge, SerialisedEventsReachPagesAsTheSameMessageAsBuiltOnes) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    // Escape characters, line breaks and quotes would differ between the two paths if the
    // ready-made text were escaped a second time.
    const Json payload{{"agent_id", "a1"}, {"data", "\x1b[1mhi\x1b[0m\r\n\"q\""}};
    bridge.emit("agent-output", payload);
    bridge.emit_serialized("agent-output", payload.dump());
    const auto sent = peer->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(Json::parse(sent[1])["payload"], payload);
}

TEST(Bridge, AnEchoLeavesPromptlyWhileOtherOutputIsBatched) {
    FakeCommands cmds;
    Bridge bridge(cmds.invoker());
    auto peer = std::make_shared<FakePeer>();
    bridge.receive(peer, R"({"kind":"ready"})");
    bridge.emit_serialized("agent-output", R"({"agent_id":"a","data":"flood"})");
    bridge.emit_serialized_now("agent-output", R"({"agent_id":"b","data":"x"})");
    // The echo is sent promptly but still after the earlier event: the delivery changes how soon a
    // message leaves, not its place in the log.
    EXPECT_THAT(peer->log->deliveries, ElementsAre(Delivery::Batched, Delivery::Prompt));
    EXPECT_EQ(Json::parse(peer->sent().at(1))["payload"]["data"], "x");
}

TEST(Emitter, ASerialisedPayloadReachesAPlainEmitterAsItsDocument) {
    // Implements nothing but emit(), so both serialised calls run through the base class, which
    // parses the text and passes the document on. An emitter without a fast path needs no further
    // code.
    struct Plain final : Emitter {
        std::vector<std::pair<std::string, Json>> got;
        void emit(std::string_view event, const Json& payload) override { got.emplace_back(event, payload); }
    } plain;
    plain.emit_serialized("agent-activity", R"({"agent_id":"x"})");
    plain.emit_serialized_now("agent-output", R"({"agent_id":"x"})");
    ASSERT_EQ(plain.got.size(), 2u);
    EXPECT_EQ(plain.got[1].first, "agent-output");
    EXPECT_EQ(plain.got[0].first, "agent-activity");
    EXPECT_EQ(plain.got[0].second, (Json{{"agent_id", "x"}}));
}

}  // namespace
}  // namespace vorn
