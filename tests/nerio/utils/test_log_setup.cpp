/*
 * Configures the real root logger through set_standard_logging and checks its level, its handlers
 * and what reaches the log file. The root logger is shared by the whole process, so the fixture
 * resets it after each test, and log files go into a temporary directory that the fixture owns.
 * The file tests follow one path: configure with a logfile, log through a logger, then read the
 * file back while logging is still set up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/log_setup.hpp"
#include "nerio/utils/logging.hpp"
#include "support/files.hpp"

namespace nerio::utils {
namespace {

namespace fs = std::filesystem;
using logging::root;

class LogSetup : public ::testing::Test {
  protected:
    // Runs even after a failed assertion, and before dir_ is destroyed, so the root logger drops
    // its file handlers while their directory still exists.
    void TearDown() override {
        root().clear_handlers();
        root().set_level(logging::WARNING);
    }
    orvexa::test::TempDir dir_{"log_setup"};
};

TEST_F(LogSetup, LevelChoiceAndOneHandlerOnStdout) {
    // The rows fix the precedence: loglvl wins over verbose, verbose wins over quiet, and with
    // nothing set the level is INFO.
    struct Case {
        LoggingOptions opts;
        int level;
    } cases[] = {
        {{}, logging::INFO},
        {{.loglvl = LevelSpec{"ERROR"}, .verbose = true}, logging::ERROR},
        {{.loglvl = LevelSpec{10}}, logging::DEBUG},
        {{.verbose = true, .quiet = true}, logging::DEBUG},
        {{.quiet = true}, logging::WARNING},
    };
    // Two handlers are in place beforehand, so a count of one after the call shows that it
    // replaces handlers instead of adding to them.
    root().add_handler(std::make_shared<logging::StreamHandler>(stderr));
    root().add_handler(std::make_shared<logging::StreamHandler>(stderr));
    for (const auto& c : cases) {
        set_standard_logging(c.opts);
        EXPECT_EQ(root().level(), c.level);
        auto hs = root().handlers();
        ASSERT_EQ(hs.size(), 1u);
        auto* sh = dynamic_cast<logging::StreamHandler*>(hs[0].get());
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(sh->stream(), stdout);
    }
}

TEST_F(LogSetup, UnknownLevelOrUnopenableFileLeavesNoHandler) {
    // Installs a handler first; otherwise the check for an empty list after the failure would
    // prove nothing.
    set_standard_logging();
    try {
        // Level names are matched by case: DEBUG is in the list, "debug" is refused.
        set_standard_logging({.loglvl = LevelSpec{"debug"}});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(),
                  "cannot set the log level 'debug': the level names are CRITICAL, FATAL, ERROR, "
                  "WARN, WARNING, INFO, DEBUG and NOTSET");
    }
    EXPECT_TRUE(root().handlers().empty());
    // A number must be a known level too: 10 is accepted as DEBUG, 15 is not.
    EXPECT_THROW(set_standard_logging({.loglvl = LevelSpec{15}}), ValueError);

    // The failures above left no handler, so one is installed again for the failing file opens to
    // remove.
    set_standard_logging();
    EXPECT_THROW(set_standard_logging({.logfile = (dir_ / "no/such/dir.log").string()}),
                 FileNotFoundError);
    // A log file named with a line end: quoted, the report on one line.
    try {
        set_standard_logging({.logfile = (dir_ / "no\nsuch/dir.log").string()});
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.message(),
                  "'" + dir_.string() + "/no\\nsuch/dir.log': No such file or directory (errno 2)");
    }
    // A long one by its start and its end.
    const std::string long_path = dir_.string() + "/" + std::string(3000, 'x') + "/dir.log";
    try {
        // A single name of 3000 characters is over the file system's limit, so the open fails with
        // ENAMETOOLONG, 36 on Linux, and not as a missing file.
        set_standard_logging({.logfile = long_path});
        ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.message(), "'" + long_path.substr(0, 79) + "..." +
                                   long_path.substr(long_path.size() - 39) +
                                   "': File name too long (errno 36)");
    }
    EXPECT_TRUE(root().handlers().empty());
    // A failed open removes the handlers but leaves the level at INFO, the default.
    EXPECT_EQ(root().level(), logging::INFO);
}

TEST_F(LogSetup, LineFormatPadsButNeverCuts) {
    const auto path = dir_ / "out.log";
    set_standard_logging({.verbose = true, .logfile = path.string()});
    auto& log = logging::get_logger("nerio.test.setup");
    log.info("hello {}", 1);
    std::thread([&] {
        logging::set_current_thread_name("A thread name longer than twenty");
        log.critical("long");
    }).join();
    // The handler still has the file open, so this read relies on each line being flushed as it is
    // logged.
    const std::string text = orvexa::test::file_text(path);
    // The level is padded to 7 columns and the thread name to 20; CRITICAL, with 8 letters, and
    // the 32-character name below run over uncut.
    const std::regex line1(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: INFO   : MainThread          : hello 1\n)");
    const std::regex line2(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: CRITICAL: A thread name longer than twenty: )"
        R"(long\n)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, line1)) << text;
    EXPECT_TRUE(std::regex_search(text, m, line2)) << text;
}

TEST_F(LogSetup, WatchedFileFollowsRotation) {
    const auto path = dir_ / "app.log";
    const auto moved = dir_ / "app.log.1";
    set_standard_logging({.logfile = path.string()});
    auto& log = logging::get_logger("nerio.test.setup");
    log.warning("before");
    fs::rename(path, moved);
    // An open descriptor follows the renamed file, so the handler has to notice that the path no
    // longer leads to it and open a new one.
    log.warning("after");
    EXPECT_NE(orvexa::test::file_text(moved).find("before"), std::string::npos);
    EXPECT_EQ(orvexa::test::file_text(moved).find("after"), std::string::npos);
    EXPECT_NE(orvexa::test::file_text(path).find("after"), std::string::npos);
    fs::remove(path);
    log.warning("again");
    EXPECT_NE(orvexa::test::file_text(path).find("again"), std::string::npos);
    EXPECT_EQ(orvexa::test::file_text(path).find("after"), std::string::npos);
}

TEST_F(LogSetup, ExceptionTextFollowsTheLine) {
    const auto path = dir_ / "exc.log";
    set_standard_logging({.logfile = path.string()});
    try {
        throw ValueError("boom");
    } catch (...) {
        // Only the message is passed, so the exception's text comes from the one being handled;
        // the call has to stay inside the catch block.
        toolkit_logger().exception("Caught exception in thread");
    }
    const std::string text = orvexa::test::file_text(path);
    EXPECT_NE(text.find(": ERROR  : MainThread          : Caught exception in thread\n"
                        "invalid value: boom\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(toolkit_logger().name(), "nerio.utils.toolkit");
}

}  // namespace
}  // namespace nerio::utils
