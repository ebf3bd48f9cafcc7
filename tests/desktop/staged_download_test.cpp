// Moving a finished download into place, on real files: it goes only where nothing exists, never
// replaces a file, a link or a folder there, never follows a link, and leaves nothing behind.
// Each private folder is locked while in use; a sweep removes those nobody holds, and only those.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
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
using tolvane::shell::webkitgtk::sweep_abandoned_downloads;

// The whole file as bytes; a path that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the file or truncates an existing one.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Whether another holder could take the folder's lock now, as a sweep would try.
bool lock_is_free(const fs::path& folder) {
    // O_NOFOLLOW keeps a link at the folder's path from being opened, and any failure to open
    // counts as not free. A non-blocking exclusive flock succeeds only when no other open file
    // holds the lock; closing the descriptor right away releases it again, so the check leaves
    // nothing held.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Everything under `root` without following links: each path with a file's content, a link's
// target or "folder", to show that nothing there changed.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> found;
    // symlink_status looks at root itself, so a link there is described by its target and never
    // followed.
    const auto status = fs::symlink_status(root);
    if (fs::is_symlink(status)) return {{"", "link to " + fs::read_symlink(root).string()}};
    if (!fs::is_directory(status)) return fs::exists(status) ? std::map<std::string, std::string>{{"", read(root)}}
                                                               : std::map<std::string, std::string>{};
    found[""] = "folder";
    // recursive_directory_iterator does not follow directory links by default, so a link to
    // outside_ is recorded as its target and is not entered.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), root).string();
        if (it->is_symlink()) found[relative] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) found[relative] = "folder";
        else found[relative] = read(it->path());
    }
    return found;
}

class StagedDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates the folder, so each test gets a fresh
        // root that TearDown removes as a whole.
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
        // The error_code overload keeps TearDown from throwing when removal fails.
        fs::remove_all(root_, ignored);
    }

    // Stages a download of `name` and writes it as the engine would: the file and the engine's
    // own intermediate file beside it.
    StagedDownload written(const std::string& name, const std::string& content) {
        // On failure the EXPECT is recorded and a default StagedDownload comes back, so later
        // calls in the test go on.
        auto staged = stage_download((downloads_ / name).string());
        EXPECT_TRUE(staged.has_value());
        if (!staged) return {};
        write(staged->staged, content);
        // The empty .wkdownload file stands beside the download as the engine's intermediate file
        // would, so placing and discarding have to deal with it too.
        write(staged->staged + ".wkdownload", "");
        return std::move(*staged);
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

// Stages a download in another process, which holds it until it is killed, as a second running
// program or a killed one would.
class OtherProgram {
public:
    // The child stages a download, writes the folder path into the pipe and then pauses forever,
    // so its lock lives as long as it does. The parent reads until end of file, which comes only
    // when the child closes its end, so the folder is known before the constructor returns. If
    // pipe fails, pid_ stays -1 and the folder stays empty.
    explicit OtherProgram(const fs::path& destination) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            auto staged = stage_download(destination.string());
            // Empty when staging failed, which the tests check for.
            const std::string folder = staged ? staged->folder : "";
            if (staged) write(staged->staged, "part");
            (void)!::write(ends[1], folder.data(), folder.size());
            ::close(ends[1]);
            // The child never returns into the test framework; only the signal from kill ends it.
            for (;;) ::pause();
        }
        ::close(ends[1]);
        // The parent's copy of the write end is closed first, otherwise read would never see end
        // of file.
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) folder_.append(buffer, static_cast<std::size_t>(n));
        ::close(ends[0]);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    ~OtherProgram() { kill(); }

    const std::string& folder() const { return folder_; }

    void kill() {
        // SIGKILL gives the child no chance to clean up, as with a crash; waitpid reaps it.
        // Setting pid_ to -1 makes a repeat call and the destructor do nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string folder_;
};

// The folder sits directly beside the destination with mode 0700 exactly and holds the file under
// the destination's own name. Nothing exists at the destination until placing.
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
    // A destination with no file name, a bare name with no folder, and a folder that does not
    // exist each give no staging and leave Downloads empty.
    EXPECT_FALSE(stage_download((downloads_ / "").string() + "/").has_value());
    EXPECT_FALSE(stage_download("report.json").has_value());
    EXPECT_FALSE(stage_download((root_ / "missing" / "report.json").string()).has_value());
    EXPECT_TRUE(entries().empty());
}

TEST_F(StagedDownloadTest, PlacedWhereNothingExists) {
    auto staged = written("report.json", "{\"a\": 1}");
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
    // Each obstacle appears after staging and before placing. Placing must refuse, leave the
    // obstacle and anything a link points to as they were, and still remove the private folder.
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
        auto staged = written("report.json", "downloaded");
        obstacle.make(at, outside_);  // after the rule looked, before the download is complete
        EXPECT_FALSE(place_download(staged));
        obstacle.unchanged(at, outside_);
        EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});  // the private folder is gone
        // Cleared between obstacles so each one starts from an empty destination and an empty
        // outside folder.
        fs::remove_all(at);
        fs::remove_all(outside_);
        fs::create_directories(outside_);
    }
}

// Whichever download is placed first keeps the name. The other is refused and its private folder
// is removed, leaving one entry with the winner's content.
TEST_F(StagedDownloadTest, OfTwoDownloadsOfOneNameTheFirstCompleteIsKept) {
    auto first = written("same.json", "first");
    auto second = written("same.json", "second");
    EXPECT_TRUE(place_download(second));
    EXPECT_FALSE(place_download(first));
    EXPECT_EQ(entries(), std::vector<std::string>{"same.json"});
    EXPECT_EQ(read(downloads_ / "same.json"), "second");
}

TEST_F(StagedDownloadTest, DiscardedLeavesNothing) {
    auto staged = written("report.json", "part");
    discard_download(staged);
    EXPECT_TRUE(entries().empty());

    // Also when the engine has already removed its files.
    auto emptied = stage_download((downloads_ / "report.json").string());
    ASSERT_TRUE(emptied.has_value());
    discard_download(*emptied);
    EXPECT_TRUE(entries().empty());
}

TEST_F(StagedDownloadTest, LockedFromStagingUntilTheFolderIsGone) {
    struct Ending {
        const char* what;
        std::function<void(std::optional<StagedDownload>&)> end;
        bool placed;
    };
    // Every way a download can end must both remove the private folder and release its lock,
    // including destroying the object without placing or discarding it.
    const Ending endings[] = {
        {"placed", [](auto& staged) { EXPECT_TRUE(place_download(*staged)); }, true},
        {"discarded", [](auto& staged) { discard_download(*staged); }, false},
        {"dropped before its end", [](auto& staged) { staged.reset(); }, false},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        std::optional<StagedDownload> staged = written("report.json", "whole");
        ASSERT_TRUE(staged->lock.held());
        const fs::path folder = staged->folder;
        EXPECT_FALSE(lock_is_free(folder));
        ending.end(staged);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        // Only the placed and discarded endings keep the object. Its lock must read as released,
        // and a second discard changes nothing.
        if (staged) {
            EXPECT_FALSE(staged->lock.held());
            discard_download(*staged);  // again: nothing more happens
        }
        // The destination file is removed after each ending so the next one starts from an empty
        // folder.
        EXPECT_EQ(entries(), ending.placed ? std::vector<std::string>{"report.json"} : std::vector<std::string>{});
        fs::remove(downloads_ / "report.json");
    }
}

TEST_F(StagedDownloadTest, DiscardedRemovesLinksNeverWhatTheyPointTo) {
    // The staged file is swapped for a link to a file outside, and a link to the outside folder is
    // added. Discarding must remove the links and leave their targets, which the tree comparison
    // checks in full.
    write(outside_ / "target.json", "theirs");
    auto staged = written("report.json", "part");
    fs::remove(staged.staged);
    fs::create_symlink(outside_ / "target.json", staged.staged);
    fs::create_directory_symlink(outside_, fs::path(staged.folder) / "away");
    const auto before = tree(outside_);
    discard_download(staged);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(tree(outside_), before);
}

TEST_F(StagedDownloadTest, SweepRemovesOnlyFoldersThatNobodyHolds) {
    write(outside_ / "target.json", "theirs");
    fs::create_directory(outside_ / "inner");
    write(outside_ / "inner" / "deep.json", "deep");
    auto in_use = written("busy.json", "part");

    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& downloads, const fs::path& outside)> make;
        bool removed;
    };
    // owner_all gives mode 0700, the same as staging gives its own folders.
    const auto folder = [](const fs::path& at, std::initializer_list<const char*> files) {
        fs::create_directory(at);
        fs::permissions(at, fs::perms::owner_all);
        for (const char* name : files) write(at / name, name);
        return at;
    };
    // Only three cases qualify for removal. Each is a real folder named with a leading dot, the
    // prefix and exactly six letters or digits, holds no folder inside, and is not locked. Links
    // inside a qualifying folder are removed without following them; a folder in use, a name off
    // the pattern, a link, a file or a nested folder is kept.
    const Case cases[] = {
        {"an abandoned empty folder",
         [&](const fs::path& d, const fs::path&) { return folder(d / ".tolvane-download-Ab12cd", {}); }, true},
        {"an abandoned folder with the engine's files",
         [&](const fs::path& d, const fs::path&) {
             return folder(d / ".tolvane-download-x9Y8z7", {"report.json", "report.json.wkdownload"});
         },
         true},
        {"an abandoned folder with links out of it",
         [&](const fs::path& d, const fs::path& o) {
             const auto at = folder(d / ".tolvane-download-LINKS0", {"report.json"});
             fs::create_symlink(o / "target.json", at / "file-link");
             fs::create_directory_symlink(o, at / "folder-link");
             fs::create_symlink(o / "absent.json", at / "dangling");
             return at;
         },
         true},
        {"a folder in use", [&](const fs::path&, const fs::path&) { return fs::path(in_use.folder); }, false},
        {"a link named like a private folder",
         [](const fs::path& d, const fs::path& o) {
             fs::create_directory_symlink(o, d / ".tolvane-download-LnkOut");
             return d / ".tolvane-download-LnkOut";
         },
         false},
        {"a file named like a private folder",
         [](const fs::path& d, const fs::path&) {
             write(d / ".tolvane-download-File00", "mine");
             return d / ".tolvane-download-File00";
         },
         false},
        {"a private folder's name with a folder inside",
         [&](const fs::path& d, const fs::path&) {
             const auto at = folder(d / ".tolvane-download-Nested", {"report.json"});
             folder(at / "kept", {"inner.json"});
             return at;
         },
         false},
        {"a shorter name", [&](const fs::path& d, const fs::path&) { return folder(d / ".tolvane-download-abc", {"a"}); },
         false},
        {"a longer name",
         [&](const fs::path& d, const fs::path&) { return folder(d / ".tolvane-download-abcdefg", {"a"}); }, false},
        {"a name with other characters",
         [&](const fs::path& d, const fs::path&) { return folder(d / ".tolvane-download-ab_d.f", {"a"}); }, false},
        {"a name without the dot",
         [&](const fs::path& d, const fs::path&) { return folder(d / "tolvane-download-abcdef", {"a"}); }, false},
        {"the user's own folder",
         [&](const fs::path& d, const fs::path&) { return folder(d / "Photos", {"cat.png"}); }, false},
        {"the user's own file",
         [](const fs::path& d, const fs::path&) {
             write(d / "report.json", "kept");
             return d / "report.json";
         },
         false},
    };
    // Each tree is recorded before the sweep so every kept case can be compared against it
    // afterwards.
    std::vector<std::map<std::string, std::string>> before;
    std::vector<fs::path> made;
    for (const auto& c : cases) {
        made.push_back(c.make(downloads_, outside_));
        before.push_back(tree(made.back()));
    }
    const auto outside_before = tree(outside_);

    // The sweep returns how many folders it removed: the three marked removed.
    EXPECT_EQ(sweep_abandoned_downloads(downloads_.string()), 3u);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].removed) EXPECT_FALSE(fs::exists(fs::symlink_status(made[i])));
        else EXPECT_EQ(tree(made[i]), before[i]);
    }
    EXPECT_EQ(tree(outside_), outside_before);
    // What is still in use goes on as if nothing happened.
    EXPECT_FALSE(lock_is_free(in_use.folder));
    EXPECT_TRUE(place_download(in_use));
    EXPECT_EQ(read(downloads_ / "busy.json"), "part");
}

TEST_F(StagedDownloadTest, SweepLeavesAnotherUsersFolder) {
    // Only root can give a folder to another user, so otherwise the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path theirs = downloads_ / ".tolvane-download-Other1";
    fs::create_directory(theirs);
    write(theirs / "report.json", "theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // A folder matching the pattern but owned by another user is left alone and not counted.
    EXPECT_EQ(sweep_abandoned_downloads(downloads_.string()), 0u);
    EXPECT_EQ(read(theirs / "report.json"), "theirs");
}

TEST_F(StagedDownloadTest, ASecondProgramsFolderStaysUntilThatProgramIsKilled) {
    OtherProgram other(downloads_ / "report.json");
    ASSERT_FALSE(other.folder().empty());
    const fs::path folder = other.folder();
    EXPECT_EQ(folder.parent_path(), downloads_);

    // The other process holds its folder's lock, so the sweep removes nothing.
    EXPECT_EQ(sweep_abandoned_downloads(downloads_.string()), 0u);
    EXPECT_EQ(read(folder / "report.json"), "part");

    // Killed: the system lets go of its lock, and the next sweep removes what it left.
    other.kill();
    // Once the process is killed, the system releases its lock, and the next sweep removes the
    // folder it left.
    EXPECT_EQ(sweep_abandoned_downloads(downloads_.string()), 1u);
    EXPECT_TRUE(entries().empty());
}

// Programs starting meanwhile sweep while this one makes its folders: each folder handed out is
// locked, still there, and written into, whoever looked at it first.
TEST_F(StagedDownloadTest, StagingBesideSweepsAlwaysGetsAFolderOfItsOwn) {
    // Two threads sweep in a loop while this thread stages, writes and discards up to 3000 times.
    // Every folder handed out must be locked and must still hold what was written. The run stops
    // after five failures to keep the output short.
    std::atomic<bool> done{false};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 2; ++i) {
        sweepers.emplace_back([&] {
            while (!done) (void)sweep_abandoned_downloads(downloads_.string());
        });
    }
    int failures = 0;
    for (int i = 0; i < 3000 && failures < 5; ++i) {
        auto staged = stage_download((downloads_ / "report.json").string());
        if (!staged) {
            ADD_FAILURE() << "no folder";
            ++failures;
            continue;
        }
        write(staged->staged, "part");
        // lock_is_free takes the lock and releases it at once; if it could take it at all, staging
        // had not held it.
        if (lock_is_free(staged->folder) || read(staged->staged) != "part") {
            ADD_FAILURE() << "a folder handed out was not locked or was removed: " << staged->folder;
            ++failures;
        }
        discard_download(*staged);
    }
    done = true;
    for (auto& sweeper : sweepers) sweeper.join();
    // Once the sweepers are joined, nothing may be left behind by either side.
    EXPECT_TRUE(entries().empty());
}

}  // namespace
