#include "git_ops/forge/common.hpp"

#include "platform/text.hpp"

namespace vorn::forge_detail {

Result<Run, ProcessError> run_program(const std::string& program, std::vector<std::string> args,
                                      const std::filesystem::path& cwd, std::optional<std::string> input,
                                      std::chrono::milliseconds limit) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.input = std::move(input);
    spec.time_limit = limit;
    auto r = run_process(spec);
    if (!r.ok()) return Err{r.error()};
    Run run;
    run.exit_code = r->exit_code.value_or(-1);
    run.timed_out = r->timed_out;
    run.out = utf8_lossy(r->out);
    run.err = utf8_lossy(r->err);
    return run;
}

std::optional<Json> parse_json(const std::string& text, std::string* error) {
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace vorn::forge_detail
