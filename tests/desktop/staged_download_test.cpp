// Moving a finished download into place, on real files: it goes only where nothing exists, never
// replaces a file, a link or a folder there, never follows a link, and leaves nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "staged_download.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::shell::webkitgtk::discard_download;
using tolvane::shell::webkitgtk::place_download;
using tolvane::shell::webkitgtk::stage_download;
using tolvane::shell::webkitgtk::StagedDownload;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class StagedDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvane-staged-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        downloads_ = root_ / "Downloads";
        outside_ = root_ / "outside";
        fs::create_directories(downloads_);
        fs::create_directories(outside_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Stages a download of `name` and writes it as the engine would: the file and the engine's
    // own intermediate file beside it.
    StagedDownload written(const std::string& name, const std::string& content) {
        auto staged = stage_download((downloads_ / name).string());
        EXPECT_TRUE(staged.has_value());
        if (!staged) return {};
        write(staged->staged, content);
        write(staged->staged + ".wkdownload", "");
        return *staged;
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(downloads_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_, downloads_, outside_;
};

TEST_F(StagedDownloadTest, StagesInAPrivateFolderNextToTheDestination) {
    const auto staged = stage_download((downloads_ / "report.json").string());
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(fs::path(staged->folder).parent_path(), downloads_);
    EXPECT_EQ(fs::path(staged->staged), fs::path(staged->folder) / "report.json");
    EXPECT_EQ(staged->destination, (downloads_ / "report.json").string());
    struct stat info {};
    ASSERT_EQ(::lstat(staged->folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(staged->destination));

    // Each download a folder of its own, also for one name.
    const auto again = stage_download((downloads_ / "report.json").string());
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->folder, staged->folder);
}

TEST_F(StagedDownloadTest, NoFolderForADestinationWithoutAName) {
    EXPECT_FALSE(stage_download((downloads_ / "").string() + "/").has_value());
    EXPECT_FALSE(stage_download("report.json").has_value());
    EXPECT_FALSE(stage_download((root_ / "missing" / "report.json").string()).has_value());
    EXPECT_TRUE(entries().empty());
}

TEST_F(StagedDownloadTest, PlacedWhereNothingExists) {
    const auto staged = written("report.json", "{\"a\": 1}");
    EXPECT_TRUE(place_download(staged));
    EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
    EXPECT_EQ(read(downloads_ / "report.json"), "{\"a\": 1}");
}

struct Obstacle {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> make;
    std::function<void(const fs::path& at, const fs::path& outside)> unchanged;
};

TEST_F(StagedDownloadTest, NeverReplacesWhatExistsAtTheDestination) {
    const Obstacle obstacles[] = {
        {"a file",
         [](const fs::path& at, const fs::path&) { write(at, "mine"); },
         [](const fs::path& at, const fs::path&) {
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
             EXPECT_EQ(read(at), "mine");
         }},
        {"a link to a file",
         [](const fs::path& at, const fs::path& outside) {
             write(outside / "target.json", "theirs");
             fs::create_symlink(outside / "target.json", at);
         },
         [](const fs::path& at, const fs::path& outside) {
             EXPECT_EQ(fs::read_symlink(at), outside / "target.json");
             EXPECT_EQ(read(outside / "target.json"), "theirs");
         }},
        {"a dangling link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "absent.json", at); },
         [](const fs::path& at, const fs::path& outside) {
             EXPECT_EQ(fs::read_symlink(at), outside / "absent.json");
             EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "absent.json")));
         }},
        {"a folder",
         [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
         [](const fs::path& at, const fs::path&) {
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
             EXPECT_TRUE(fs::is_empty(at));
         }},
    };
    for (const auto& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.what);
        const fs::path at = downloads_ / "report.json";
        const auto staged = written("report.json", "downloaded");
        obstacle.make(at, outside_);  // after the rule looked, before the download is complete
        EXPECT_FALSE(place_download(staged));
        obstacle.unchanged(at, outside_);
        EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});  // the private folder is gone
        fs::remove_all(at);
        fs::remove_all(outside_);
        fs::create_directories(outside_);
    }
}

TEST_F(StagedDownloadTest, OfTwoDownloadsOfOneNameTheFirstCompleteIsKept) {
    const auto first = written("same.json", "first");
    const auto second = written("same.json", "second");
    EXPECT_TRUE(place_download(second));
    EXPECT_FALSE(place_download(first));
    EXPECT_EQ(entries(), std::vector<std::string>{"same.json"});
    EXPECT_EQ(read(downloads_ / "same.json"), "second");
}

TEST_F(StagedDownloadTest, DiscardedLeavesNothing) {
    const auto staged = written("report.json", "part");
    discard_download(staged);
    EXPECT_TRUE(entries().empty());

    // Also when the engine has already removed its files.
    const auto emptied = stage_download((downloads_ / "report.json").string());
    ASSERT_TRUE(emptied.has_value());
    discard_download(*emptied);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
