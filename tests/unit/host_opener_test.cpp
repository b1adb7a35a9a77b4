// What the opener refuses, checked against real files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/opener.hpp"
#include "support/fixtures.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Tests the checks that decide whether a path or URL may be handed to the desktop, where nullopt
// means it may be opened and a string gives the reason for refusal. The path tests need real
// files, because the answer depends on the file's mode, its type and where a link leads; the
// fixture creates them in a temporary directory. The URL and file URI tests work on text alone.
class OpenerPaths : public ::testing::Test {
protected:
    fs::path file(const std::string& name, bool executable = false) {
        const fs::path p = dir / name;
        test::write_file(p, "#!/bin/sh\necho hi\n");
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }
    fs::path link(const std::string& name, const fs::path& target) {
        const fs::path p = dir / name;
        fs::create_symlink(target, p);
        return p;
    }

    test::TempDir dir;
};

TEST_F(OpenerPaths, OpensDocumentsAndFolders) {
    fs::create_directories(dir / "folder");
    // A shell script without the executable bit counts as a document, and a link to a plain file
    // opens like the file.
    for (const fs::path& p : {file("notes.txt"), file("script.sh"), file("page.html"), dir / "folder",
                              link("doc-link.md", file("readme.md"))}) {
        EXPECT_EQ(opener::open_path_refusal(p), std::nullopt) << p;
    }
}

TEST_F(OpenerPaths, RefusesWhatWouldBeRun) {
    const fs::path exe = file("tool", true);
    // The mode refuses tool and tool.sh, and the extension refuses the others even at mode 0644,
    // in upper case too. A link is judged by both ends: innocent.txt leads to an executable, while
    // entry.desktop has a refused name of its own although its target is plain text.
    const fs::path refused[] = {
        exe,
        file("tool.sh", true),
        file("evil.desktop"),
        file("EVIL.DESKTOP"),
        file("app.jar"),
        file("setup.exe"),
        file("image.AppImage"),
        link("innocent.txt", exe),
        link("harmless.txt", file("launcher.desktop")),
        link("entry.desktop", file("plain.txt")),
    };
    for (const auto& p : refused) {
        auto why = opener::open_path_refusal(p);
        ASSERT_TRUE(why.has_value()) << p;
        // The message names the path as it was asked for, so for a link it is the link and not its
        // target.
        EXPECT_NE(why->find(p.string()), std::string::npos) << *why;
    }
}

TEST_F(OpenerPaths, RefusesPathsThatAreNotPlainAbsoluteFiles) {
    EXPECT_TRUE(opener::open_path_refusal("").has_value());
    EXPECT_TRUE(opener::open_path_refusal("relative/notes.txt").has_value());
    EXPECT_TRUE(opener::open_path_refusal(dir / "missing.txt").has_value());
    // It exists and is absolute, but it is a device and not a regular file or folder.
    EXPECT_TRUE(opener::open_path_refusal("/dev/null").has_value());
}

TEST(OpenerUrls, OnlyTheFourSchemes) {
    for (const char* ok : {"https://example.com/x", "http://localhost:3000", "mailto:a@b.c", "tel:+123"}) {
        EXPECT_EQ(opener::open_url_refusal(ok), std::nullopt) << ok;
    }
    // The scheme is compared as written: upper case HTTPS and a leading space are both refused.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://example.com", "",
                            "vorn://localhost/index.html", " https://example.com"}) {
        auto why = opener::open_url_refusal(bad);
        ASSERT_TRUE(why.has_value()) << bad;
        EXPECT_EQ(*why, std::string("Not allowed to open url ") + bad);
    }
}

TEST(OpenerUrls, FileUriEscapesWhatAUriCannotCarry) {
    // Slashes stay, while a space, # and % are escaped; a bare # would start a fragment and a bare
    // % would read as an escape.
    EXPECT_EQ(opener::file_uri("/tmp/a b/c#d%e.txt"), "file:///tmp/a%20b/c%23d%25e.txt");
    // Bytes outside ASCII are escaped one at a time, so the two UTF-8 bytes C3 A9 become %C3%A9.
    EXPECT_EQ(opener::file_uri("/home/u/\xC3\xA9t\xC3\xA9"), "file:///home/u/%C3%A9t%C3%A9");
}

}  // namespace
}  // namespace vorn
