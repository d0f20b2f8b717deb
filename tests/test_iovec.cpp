// The buffer list: growth by doubling from the first add, removal that closes up the gap,
// removeAll keeping the capacity, and the two out-of-memory paths.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "KOVRINnet_iovec_c.h"

static_assert(!std::is_copy_constructible_v<KOVRINnet_iovec_c>, "a list never shares its array");
static_assert(!std::is_copy_assignable_v<KOVRINnet_iovec_c>, "a list never shares its array");

namespace {

// Records as (address, length) pairs, for comparing a list with what it should hold.
using Records = std::vector<std::pair<const void*, size_t>>;

Records recordsOf(const KOVRINnet_iovec_c& list) {
    Records records;
    const struct iovec* array = list.getBuffer();
    for (int i = 0; i < list.size(); ++i) records.emplace_back(array[i].iov_base, array[i].iov_len);
    return records;
}

// The capacity of the list's array in records, read from the allocator: the array was
// obtained for exactly `capacity` records, so its usable size lies in [capacity, 2 * capacity)
// records (the allocator's rounding is far less than one doubling). 0 without an array.
bool arrayHoldsExactly(const KOVRINnet_iovec_c& list, size_t capacity) {
    const void* array = list.getBuffer();
    if (array == nullptr) return capacity == 0;
    size_t bytes = malloc_usable_size(const_cast<void*>(array));
    return bytes >= capacity * sizeof(struct iovec) && bytes < 2 * capacity * sizeof(struct iovec);
}

char buffers[8][4];

void* buffer(int i) { return buffers[i]; }

}  // namespace

TEST(BufferList, NewListIsEmptyWithoutArray) {
    KOVRINnet_iovec_c list(4);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.getBuffer(), nullptr);
    list.removeAll();  // releases nothing, changes nothing
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.getBuffer(), nullptr);
}

// The array is obtained by the first add and doubles only in the add that finds it full.
TEST(BufferList, GrowsByDoublingOnlyWhenFull) {
    struct Case {
        int initial;
        std::vector<size_t> capacityAfterEachAdd;
    };
    const Case cases[] = {
        {2, {2, 2, 4, 4, 8}},
        {4, {4, 4, 4, 4, 8, 8, 8, 8}},
        {1, {1, 2, 4, 4, 8}},
        // A capacity of 0 or less starts from one record, so that doubling can grow it.
        {0, {1, 2, 4, 4, 8}},
        {-5, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("initial capacity " + std::to_string(c.initial));
        KOVRINnet_iovec_c list(c.initial);
        Records expected;
        for (size_t i = 0; i < c.capacityAfterEachAdd.size(); ++i) {
            ASSERT_TRUE(list.add(buffer(static_cast<int>(i)), static_cast<int>(i) + 1));
            expected.emplace_back(buffer(static_cast<int>(i)), i + 1);
            EXPECT_TRUE(arrayHoldsExactly(list, c.capacityAfterEachAdd[i]))
                << "after add " << i + 1;
            EXPECT_EQ(recordsOf(list), expected) << "after add " << i + 1;
        }
    }
}

TEST(BufferList, RemoveAtClosesUpTheGap) {
    struct Case {
        int index;
        bool removed;
        std::vector<int> left;  // buffer numbers of the records left, in order
    };
    const Case cases[] = {
        {1, true, {0, 2}},     {2, true, {0, 1}},      {0, true, {1, 2}},
        {3, false, {0, 1, 2}}, {-1, false, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("removeAt(" + std::to_string(c.index) + ")");
        KOVRINnet_iovec_c list(4);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(list.add(buffer(i), 10 + i));
        const struct iovec* array = list.getBuffer();
        EXPECT_EQ(list.removeAt(c.index), c.removed);
        Records expected;
        for (int i : c.left) expected.emplace_back(buffer(i), static_cast<size_t>(10 + i));
        EXPECT_EQ(recordsOf(list), expected);
        EXPECT_EQ(list.getBuffer(), array);  // removal never moves or shrinks the array
    }
}

TEST(BufferList, RemoveAtOnEmptyListIsRefused) {
    KOVRINnet_iovec_c list(2);
    EXPECT_FALSE(list.removeAt(0));
    EXPECT_EQ(list.size(), 0);
    // A list whose array has been emptied by removals keeps its array.
    ASSERT_TRUE(list.add(buffer(0), 1));
    const struct iovec* array = list.getBuffer();
    EXPECT_TRUE(list.removeAt(0));
    EXPECT_FALSE(list.removeAt(0));
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.getBuffer(), array);
    ASSERT_TRUE(list.add(buffer(1), 2));
    EXPECT_EQ(recordsOf(list), (Records{{buffer(1), 2}}));
}

TEST(BufferList, RemoveAllKeepsTheCapacityForTheNextAdd) {
    KOVRINnet_iovec_c list(2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(list.add(buffer(i), 1));
    ASSERT_TRUE(arrayHoldsExactly(list, 4));
    list.removeAll();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.getBuffer(), nullptr);
    ASSERT_TRUE(list.add(buffer(5), 7));
    EXPECT_EQ(list.size(), 1);
    EXPECT_TRUE(arrayHoldsExactly(list, 4));
    EXPECT_EQ(recordsOf(list), (Records{{buffer(5), 7}}));
}

TEST(BufferList, AddStoresANullZeroLengthRecord) {
    KOVRINnet_iovec_c list(1);
    EXPECT_TRUE(list.add(nullptr, 0));
    EXPECT_EQ(recordsOf(list), (Records{{nullptr, 0}}));
}

// The out-of-memory paths, provoked in a child process whose address space is capped just
// above what it already uses. Sanitizer run-times reserve huge address ranges and report
// failed allocations themselves, so these run in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRIN_UNDER_ALLOCATING_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVRIN_UNDER_ALLOCATING_SANITIZER 1
#endif
#endif

#ifndef KOVRIN_UNDER_ALLOCATING_SANITIZER
namespace {

// The child's virtual size in bytes, from /proc.
size_t virtualSize() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs prepare, then caps the address space at its size plus a little, then runs body, in a
// child process with standard output going to a pipe. Returns the child's exit status (body's
// result, 0 for success) and what it printed in *out; -1 when the child did not exit.
int inCappedChild(const std::function<void()>& prepare, const std::function<int()>& body,
                  std::string* out) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(30);  // never outlive a stuck test
        ::close(pipeEnds[0]);
        dup2(pipeEnds[1], STDOUT_FILENO);
        prepare();
        struct rlimit cap;
        cap.rlim_cur = cap.rlim_max = virtualSize() + 256 * rlim_t{1024};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(100);
        int result = body();
        fflush(stdout);
        _exit(result);
    }
    ::close(pipeEnds[1]);
    char chunk[256];
    ssize_t n;
    while ((n = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        out->append(chunk, static_cast<size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace
#endif

TEST(BufferListOutOfMemory, FirstArrayCannotBeObtained) {
#ifdef KOVRIN_UNDER_ALLOCATING_SANITIZER
    GTEST_SKIP() << "needs the plain allocator";
#else
    std::string out;
    KOVRINnet_iovec_c* list = nullptr;
    int result =
        inCappedChild([&] { list = new KOVRINnet_iovec_c(1 << 26); },  // a first array of 1 GiB
                      [&] {
                          if (list->add(buffer(0), 1)) return 1;
                          if (list->size() != 0 || list->getBuffer() != nullptr) return 2;
                          return 0;
                      },
                      &out);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "KOVRINnet_iovec_c :: add() :: malloc - out of memory");
#endif
}

TEST(BufferListOutOfMemory, FullArrayCannotGrow) {
#ifdef KOVRIN_UNDER_ALLOCATING_SANITIZER
    GTEST_SKIP() << "needs the plain allocator";
#else
    const int records = 1 << 16;  // a 1 MiB array, which doubling makes 2 MiB
    std::string out;
    KOVRINnet_iovec_c* list = nullptr;
    int result = inCappedChild(
        [&] {
            list = new KOVRINnet_iovec_c(records);
            for (int i = 0; i < records; ++i) list->add(buffer(i % 8), i);
        },
        [&] {
            const struct iovec* array = list->getBuffer();
            if (list->size() != records) return 1;
            if (list->add(buffer(0), 1)) return 2;
            if (list->size() != records || list->getBuffer() != array) return 3;
            for (int i = 0; i < records; ++i)
                if (array[i].iov_base != buffer(i % 8) ||
                    array[i].iov_len != static_cast<size_t>(i))
                    return 4;
            if (list->add(buffer(0), 1)) return 7;  // still full: a second try fails too
            if (!list->removeAt(0)) return 5;       // room again: the next add fits without growing
            if (!list->add(buffer(1), 1)) return 6;
            return 0;
        },
        &out);
    EXPECT_EQ(result, 0);
    // Both failed adds print the line, neither ends it.
    const std::string line = "KOVRINnet_iovec_c :: add() :: realloc - out of memory";
    EXPECT_EQ(out, line + line);
#endif
}
