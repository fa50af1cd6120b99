/*
 * Checks that read_up_to returns a whole file within a byte limit, gives nullopt beyond it, and
 * throws for unreadable paths or when Ctrl-C arrives during a wait. The fixture supplies a
 * temporary directory and an interrupt handler, and clears the interrupt state around each test so
 * that one test's SIGINT cannot end another's read. The interrupt tests start a helper thread that
 * signals the reading thread, and join it afterwards.
 */
#include "nerio/utils/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "nerio/utils/errors.hpp"
#include "nerio/utils/signals.hpp"
#include "support/files.hpp"

namespace nerio::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signals::install_interrupt_handler();
        signals::reset_interrupt();
    }
    void TearDown() override { signals::reset_interrupt(); }
    std::string write(const std::string& name, const std::string& content) {
        orvexa::test::write_file_text(dir_ / name, content);
        return (dir_ / name).string();
    }
    // SIGINT to this thread after a while, as Ctrl-C reaches a blocked read.
    std::thread interrupt_later() {
        // Taken outside the lambda; inside it, pthread_self() would name the helper thread instead
        // of the reader.
        const pthread_t self = ::pthread_self();
        return std::thread([self] {
            // Gives the caller time to block in its read before the signal comes.
            std::this_thread::sleep_for(200ms);
            ::pthread_kill(self, SIGINT);
        });
    }
    orvexa::test::TempDir dir_{"files"};
};

TEST_F(FilesTest, ReadsUpToTheLimitAndNoFurther) {
    const std::string ten(10, 'x');
    const std::string path = write("ten", ten);
    EXPECT_EQ(read_up_to(path, 10), ten);
    EXPECT_EQ(read_up_to(path, 1 << 20), ten);
    // The limit is inclusive: ten bytes fit a limit of 10, while 9 gives nullopt rather than a
    // shortened text.
    EXPECT_EQ(read_up_to(path, 9), std::nullopt);
    // An empty file is an empty string even at limit 0, distinct from nullopt.
    EXPECT_EQ(read_up_to(write("empty", ""), 0), "");
    // Devices that never end stop one byte past the limit.
    EXPECT_EQ(read_up_to("/dev/zero", 3 << 20), std::nullopt);
    EXPECT_EQ(read_up_to("/dev/urandom", 1000), std::nullopt);
}

TEST_F(FilesTest, FilesThatCannotBeReadAreOsErrors) {
    EXPECT_THROW(read_up_to((dir_ / "nosuch").string(), 10), FileNotFoundError);
    try {
        read_up_to(dir_.string(), 10);
        ADD_FAILURE() << "a directory was read";
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), EISDIR);
        EXPECT_NE(e.message().find("'" + dir_.string() + "': Is a directory (errno 21)"),
                  std::string::npos)
            << e.message();
    }
}

TEST_F(FilesTest, CtrlCEndsTheWaitForAFifosWriter) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread killer = interrupt_later();
    // With no writer, opening a FIFO for reading blocks, so the signal has to end that wait.
    EXPECT_THROW(read_up_to(fifo, 100), Interrupted);
    killer.join();
}

// A FIFO whose writer is there but silent, and a pipe (a terminal behaves
// the same way): the read waits for data, and Ctrl-C ends that wait.
TEST_F(FilesTest, CtrlCEndsTheWaitForData) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Holding the write side open also keeps the reader from seeing end of file, which would end
    // the read without an interrupt.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // does not wait for a reader
    ASSERT_GE(writer, 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The /proc path lets read_up_to open the unnamed pipe by name.
    for (const std::string& path : {fifo, "/proc/self/fd/" + std::to_string(p[0])}) {
        SCOPED_TRACE(path);
        // Three bytes stay below the limit of 100, so the reader must wait for more. The pipe gets
        // data in both rounds and holds six bytes by its own turn, still too few.
        ASSERT_EQ(::write(writer, "abc", 3), 3);
        ASSERT_EQ(::write(p[1], "abc", 3), 3);
        std::thread killer = interrupt_later();
        EXPECT_THROW(read_up_to(path, 100), Interrupted);
        // Joined before the interrupt is cleared, so this round's signal cannot reach the next.
        killer.join();
        signals::reset_interrupt();
    }
    ::close(writer);
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace nerio::files
