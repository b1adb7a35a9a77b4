#include "commands/todos.hpp"

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/log.hpp"
#include "error/app_error.hpp"
#include "todos/edit.hpp"
#include "todos/inline.hpp"
#include "todos/promote.hpp"
#include "todos/store.hpp"
#include "todos/watcher.hpp"

namespace vorn::commands {
namespace {

constexpr std::string_view kTodosLog = "vorn_lib::todos";

Err<std::string> boundary_error(const AppError& e) { return Err<std::string>{e.to_string()}; }

std::string stale_text(std::string_view id, std::string_view title) {
    return fmt::format("TODO not found (id={}, title={}); UI state may be stale", id, title);
}

// Both id and title must match, so an item whose title has changed since the page read it counts
// as not found. The pointer is valid only as long as the vector passed in.
const TodoItem* find_item(const std::vector<TodoItem>& items, std::string_view id, std::string_view title) {
    for (const auto& i : items)
        if (i.id == id && i.title == title) return &i;
    return nullptr;
}

// Removes the in-flight mark of a promotion however the command ends.
class PromotionMark {
public:
    PromotionMark(TodosState& state, std::string key) : state_(state), key_(std::move(key)) {}
    PromotionMark(const PromotionMark&) = delete;
    PromotionMark& operator=(const PromotionMark&) = delete;
    // Returns false if the key is already marked. The check and the set happen in one update call,
    // so they are not split into a separate read and write.
    bool claim() {
        return state_.promotions.update(key_, [&](std::optional<std::uint64_t>& cur) {
            if (cur) return false;
            cur = 1;
            held_ = true;
            return true;
        });
    }
    ~PromotionMark() {
        // Only the holder erases. Without held_, a second promotion that was refused would remove
        // the mark of the first one while it still runs.
        if (held_) state_.promotions.erase(key_);
    }

private:
    TodosState& state_;
    std::string key_;
    bool held_ = false;
};

}  // namespace

Task<CommandResult> list_todos(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    CO_TRY(bool force, a.get<bool>("force"));
    // Asked for by the panel: the list with the count of lines it does not manage. Without it
    // the answer stays the plain list other callers read.
    CO_TRY(std::optional<bool> details, a.opt<bool>("details"));
    // Called on each listing, before the load, so that the workspace's watcher is requested ahead
    // of the first read.
    ensure_todos_watcher(ctx.runtime, ctx.emitter, ctx.state.todos, workspace);
    auto listing = co_await load_todos_listing(ctx.runtime.blocking(), *ctx.state.todos, workspace, force);
    if (!listing.ok()) co_return boundary_error(listing.error());
    if (!details.value_or(false)) co_return to_json(listing.value().items);
    Json out = Json::object();
    out["items"] = to_json(listing.value().items);
    out["unmanaged_lines"] = listing.value().unmanaged_lines;
    co_return out;
}

Task<CommandResult> create_todo(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    CO_TRY(Json draft_json, a.get<Json>("draft"));
    CO_TRY(std::optional<std::string> agent_id, a.opt<std::string>("agentId"));
    auto draft = todo_draft_from_json(draft_json);
    if (!draft.ok())
        co_return err_text(fmt::format("invalid args `draft` for command `create_todo`: {}", draft.error()));
    auto title = validate_todo_title(draft.value().title);
    if (!title.ok()) co_return boundary_error(title.error());

    // One stamp is used for both writing and checking; a second clock read in verify could differ
    // and miss the new item.
    const std::string stamp = todo_timestamp(std::chrono::system_clock::now());
    const std::string id = todo_id(title.value());
    std::optional<TodoItem> created;
    TodosEdit edit;
    edit.edit = [&](const TodosFile& file) -> Result<std::optional<std::string>, AppError> {
        return std::optional<std::string>(apply_create(file.content, title.value(), draft.value(), agent_id, stamp));
    };
    edit.verify = [&](const std::vector<TodoItem>& items) -> Result<Unit, AppError> {
        for (const auto& i : items) {
            // The id is computed from the title alone, so an older item with the same title shares
            // it. The Open status and this call's stamp are what single out the new item.
            if (i.id == id && i.status == TodoStatus::Open && i.created_at == stamp) {
                created = i;
                return Unit{};
            }
        }
        return Err{err::InvalidPath("append failed to roundtrip")};
    };
    auto r = co_await edit_todos(ctx.runtime, *ctx.state.todos, workspace, std::move(edit));
    if (!r.ok()) co_return boundary_error(r.error());
    emit_todos_updated(ctx.emitter, *ctx.state.todos, workspace);
    // created was filled by verify, which is why the answer is the item as parsed back from the
    // file and not the draft.
    co_return to_json(*created);
}

Task<CommandResult> resolve_todo(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    CO_TRY(std::string id, a.get<std::string>("id"));
    CO_TRY(std::string title, a.get<std::string>("title"));
    CO_TRY(std::optional<std::string> agent_id, a.opt<std::string>("agentId"));

    const std::string stamp = todo_timestamp(std::chrono::system_clock::now());
    std::optional<TodoItem> answer;
    TodosEdit edit;
    edit.edit = [&](const TodosFile& file) -> Result<std::optional<std::string>, AppError> {
        const TodoItem* item = find_item(file.items, id, title);
        if (!item) return Err{err::InvalidPath(stale_text(id, title))};
        // Resolving a finished item succeeds and changes nothing: the existing item becomes the
        // answer and the empty optional supplies no new text. Its original resolved_at stays, so a
        // repeated click is harmless.
        if (item->status == TodoStatus::Done) {
            answer = *item;
            return std::optional<std::string>();
        }
        auto text = apply_resolve(file.content, title, agent_id, stamp);
        if (!text) return Err{err::InvalidPath("resolve failed to roundtrip")};
        return text;
    };
    edit.verify = [&](const std::vector<TodoItem>& items) -> Result<Unit, AppError> {
        for (const auto& i : items) {
            // Matching the stamp tells the item resolved by this call from one with the same id
            // that was finished earlier.
            if (i.id == id && i.status == TodoStatus::Done && i.resolved_at == stamp) {
                answer = i;
                return Unit{};
            }
        }
        return Err{err::InvalidPath("resolve failed to roundtrip")};
    };
    auto r = co_await edit_todos(ctx.runtime, *ctx.state.todos, workspace, std::move(edit));
    if (!r.ok()) co_return boundary_error(r.error());
    emit_todos_updated(ctx.emitter, *ctx.state.todos, workspace);
    // answer comes from edit when the item was already done, otherwise from verify.
    co_return to_json(*answer);
}

Task<CommandResult> promote_todo_to_issue(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    CO_TRY(std::string id, a.get<std::string>("id"));
    CO_TRY(std::string title, a.get<std::string>("title"));
    TodosState& state = *ctx.state.todos;

    // A fresh read: a stale list could hide a "Promoted" mark and lead to a second issue.
    auto loaded = co_await load_todos_cached(ctx.runtime.blocking(), state, workspace, true);
    if (!loaded.ok()) co_return boundary_error(loaded.error());
    const TodoItem* found = find_item(loaded.value(), id, title);
    if (!found) co_return err_text(fmt::format("TODO not found: (id={}, title={})", id, title));
    const TodoItem item = *found;
    if (item.promoted_to_issue)
        co_return err_text(fmt::format("TODO already promoted to issue #{}", *item.promoted_to_issue));

    // The key joins the workspace's edit key and the item id, so equal ids in two workspaces with
    // different edit keys do not block each other. The mark lives until the command returns,
    // covering both the issue creation and the file edit.
    PromotionMark mark(state, todos_edit_key(workspace) + "\n" + id);
    if (!mark.claim()) co_return err_text("This TODO is already being promoted");

    IssueCreator creator = issue_creator();
    if (!creator) co_return err_text("Issue creation is not available: no forge client is connected");
    const std::string description = issue_description(item);
    std::optional<IssueCreateOutcome> outcome;
    std::string failure;
    // An exception becomes text here, and the empty outcome then ends the command with that text
    // as an ordinary error.
    try {
        std::string ws_arg = workspace, title_arg = item.title, body_arg = description;
        outcome = co_await creator(ctx.runtime, std::move(ws_arg), std::move(title_arg), std::move(body_arg));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!outcome) co_return err_text(fmt::format("issue create task failed: {}", failure));
    if (std::holds_alternative<NoForgeDetected>(*outcome))
        co_return err_text("No forge detected. Is this a GitHub/GitLab/Gitea repository?");
    if (const auto* e = std::get_if<AppError>(&*outcome)) co_return boundary_error(*e);
    const CreatedIssueRef issue = std::get<CreatedIssueRef>(*outcome);

    TodosEdit edit;
    edit.edit = [&](const TodosFile& file) -> Result<std::optional<std::string>, AppError> {
        // The item is looked up again in the current file, because it may have been edited or
        // removed while the issue was being created.
        const TodoItem* now = find_item(file.items, id, title);
        if (!now) return Err{err::InvalidPath(stale_text(id, title))};
        // An issue number written in the meantime is kept. For example, if #7 was recorded while
        // #8 was being created, the error names both and the file still says #7.
        if (now->promoted_to_issue)
            return Err{
                err::InvalidPath(fmt::format("TODO was promoted to issue #{} while issue #{} was being created: {}",
                                             *now->promoted_to_issue, issue.number, issue.url))};
        auto text = apply_promote(file.content, title, issue.number);
        if (!text) return Err{err::InvalidPath(stale_text(id, title))};
        return text;
    };
    auto r = co_await edit_todos(ctx.runtime, state, workspace, std::move(edit));
    if (!r.ok()) {
        log::warn(kTodosLog, "issue #{} ({}) was created but the TODO was not marked: {}", issue.number, issue.url,
                  r.error().to_string());
        co_return boundary_error(r.error());
    }
    emit_todos_updated(ctx.emitter, state, workspace);
    Json out = Json::object();
    out["issue_number"] = issue.number;
    out["url"] = issue.url;
    co_return out;
}

Task<CommandResult> list_inline_todos(Context& ctx, Args a) {
    CO_TRY(std::string workspace, a.get<std::string>("workspace"));
    CO_TRY(bool force, a.get<bool>("force"));
    // This call yields the items directly, with no error to pass on.
    auto items = co_await list_inline_todos_cached(ctx.runtime, *ctx.state.todos, workspace, force);
    co_return to_json(items);
}

}  // namespace vorn::commands
