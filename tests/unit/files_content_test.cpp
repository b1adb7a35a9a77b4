/*
 * Pins down how a file below a root folder is read for display: which paths are refused, how the
 * content is classed, and when its bytes are handed over. Most checks go through a helper that
 * flattens success and failure into one comparable value, so error texts are matched word for
 * word. The link tests show that components below the root are checked one by one, after ".." has
 * been folded away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/content.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;

// One shape for both results: on an error the first field holds its text and the others keep their
// defaults, so an error row in the table also demands size 0, no mime and no bytes.
struct Outcome {
    std::string kind_or_error;
    std::uint64_t size = 0;
    std::optional<std::string> mime;
    std::size_t byte_count = 0;
};

Outcome read(const fs::path& root, const std::string& rel) {
    auto r = read_file_content(root, rel);
    if (!r) return {r.error().to_string()};
    return {file_kind_name(r->kind), r->size_bytes, r->mime, r->bytes.size()};
}

TEST(ReadFileContent, KindsLimitsAndPaths) {
    TempDir d;
    const fs::path root = d / "root";
    write_file(root / "b.txt", "hello");
    // The text limit is inclusive: exactly TEXT_MAX_BYTES is still text with its bytes, one more
    // is too-large with none.
    write_file(root / "exact.txt", std::string(TEXT_MAX_BYTES, 'a'));
    write_file(root / "over.txt", std::string(TEXT_MAX_BYTES + 1, 'a'));
    // An image may be larger than the cap and still be named: at 6,000,000 bytes the mime stays
    // image/png but no bytes come, at 1,000,000 they do.
    write_file(root / "big.png", std::string(6'000'000, 'p'));
    write_file(root / "small.png", std::string(1'000'000, 'p'));
    // Two bytes without a NUL, yet expected as binary: the extension decides, in either case of
    // letters.
    write_file(root / "ARCHIVE.ZIP", "PK");
    write_file(root / "noext", std::string("ok\xff", 3));
    std::string late_nul(SNIFF_BYTES + 10, 'x');
    // The NUL lies past the first SNIFF_BYTES, so the sniff does not see it and the file counts as
    // text.
    late_nul[SNIFF_BYTES + 5] = '\0';
    write_file(root / "late", late_nul);
    // The same three bytes under three names: binary where there is no extension to go by, text as
    // data.json, because a known extension wins over the content.
    std::string early_nul = "ab";
    early_nul.push_back('\0');
    write_file(root / "early", early_nul);
    write_file(root / "data.json", early_nul);
    write_file(root / ".gitignore", early_nul);
    fs::create_directories(root / "sub");

    struct Case {
        const char* rel;
        Outcome expected;
    };
    // No folder "a" exists, so a/../b.txt can be read just because ".." is folded as text before
    // the disk is asked.
    const Case cases[] = {
        {"a/../b.txt", {"text", 5, "text/plain", 5}},
        {"./b.txt", {"text", 5, "text/plain", 5}},
        {"../x", {"Path escapes worktree: escape via ..: ../x"}},
        {"/etc/passwd", {"Path escapes worktree: absolute path: /etc/passwd"}},
        {"", {"Path escapes worktree: empty path"}},
        {"./", {"Invalid path: is a directory: ./"}},
        {"sub", {"Invalid path: is a directory: sub"}},
        {"missing.txt", {"Invalid path: not found: missing.txt"}},
        {"exact.txt", {"text", TEXT_MAX_BYTES, "text/plain", TEXT_MAX_BYTES}},
        {"over.txt", {"too-large", TEXT_MAX_BYTES + 1, std::nullopt, 0}},
        {"big.png", {"too-large", 6'000'000, "image/png", 0}},
        {"small.png", {"image", 1'000'000, "image/png", 1'000'000}},
        {"ARCHIVE.ZIP", {"binary", 2, std::nullopt, 0}},
        {"noext", {"invalid-utf8", 3, std::nullopt, 3}},
        {"late", {"text", SNIFF_BYTES + 10, "text/plain", SNIFF_BYTES + 10}},
        {"early", {"binary", 3, std::nullopt, 0}},
        {"data.json", {"text", 3, "text/plain", 3}},
        // ".gitignore" has no extension, so it is sniffed.
        {".gitignore", {"binary", 3, std::nullopt, 0}},
    };
    for (const auto& c : cases) {
        const Outcome got = read(root, c.rel);
        EXPECT_EQ(got.kind_or_error, c.expected.kind_or_error) << c.rel;
        EXPECT_EQ(got.size, c.expected.size) << c.rel;
        EXPECT_EQ(got.mime, c.expected.mime) << c.rel;
        EXPECT_EQ(got.byte_count, c.expected.byte_count) << c.rel;
    }
}

TEST(ReadFileContent, NeverFollowsALink) {
    TempDir d;
    const fs::path root = d / "root";
    write_file(d / "outside" / "secret.txt", "secret");
    write_file(root / "inner" / "real.txt", "real");
    fs::create_symlink(d / "outside", root / "out");
    fs::create_symlink(d / "outside" / "secret.txt", root / "leak.txt");
    fs::create_symlink("inner", root / "alias");
    fs::create_directories(root / "deep");
    // Relative to root/deep, so it leads to d/outside, beyond the root.
    fs::create_symlink("../../outside", root / "deep" / "up");

    EXPECT_EQ(read(root, "out/secret.txt").kind_or_error,
              "Path escapes worktree: path crosses symlink: out/secret.txt");
    EXPECT_EQ(read(root, "leak.txt").kind_or_error, "Path escapes worktree: target is symlink: leak.txt");
    // Even a link that stays inside is refused: the check is by component, not by target.
    EXPECT_EQ(read(root, "alias/real.txt").kind_or_error,
              "Path escapes worktree: path crosses symlink: alias/real.txt");
    EXPECT_EQ(read(root, "deep/up/secret.txt").kind_or_error,
              "Path escapes worktree: path crosses symlink: deep/up/secret.txt");
    // ".." is resolved by text first, so it cannot be used to step through a link.
    EXPECT_EQ(read(root, "out/../inner/real.txt").kind_or_error, "text");
}

TEST(ReadFileContent, RootReachedThroughALinkAndSpecialFiles) {
    TempDir d;
    write_file(d / "real" / "f.txt", "x");
    fs::create_symlink(d / "real", d / "rootlink");
    // The root itself may be reached through a link; the link check covers what comes below it.
    EXPECT_EQ(read(d / "rootlink", "f.txt").kind_or_error, "text");

    // Opening a pipe for reading normally blocks until a writer comes, so the type must be known
    // before any such open.
    ASSERT_EQ(::mkfifo((d / "real" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read(d / "real", "pipe").kind_or_error, "Invalid path: not a regular file: pipe");
}

TEST(ReadFileContent, JsonCarriesBytesAsNumbers) {
    TempDir d;
    write_file(d / "a.txt", "hi");
    auto r = read_file_content(d.path(), "a.txt");
    ASSERT_TRUE(r.ok());
    // The whole text is compared, so the order of the keys counts too; 104 and 105 are "h" and
    // "i".
    EXPECT_EQ(to_json(r.value()).dump(), R"({"kind":"text","size_bytes":2,"mime":"text/plain","bytes":[104,105]})");
}

TEST(FileExtension, LowerCaseAfterTheLastDot) {
    EXPECT_EQ(file_extension("a/b/Photo.JPG"), "jpg");
    EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
    // A leading dot starts a hidden name, not an extension, and a dot in a folder's name does not
    // count either.
    EXPECT_EQ(file_extension(".gitignore"), "");
    EXPECT_EQ(file_extension("dir.d/Makefile"), "");
    EXPECT_EQ(file_extension("x/.env"), "");
}

}  // namespace
}  // namespace vorn
