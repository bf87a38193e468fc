// main() of every GoogleTest program: as gtest_main, but a run in which
// nothing failed and some test was skipped ends with TEST_SKIP_STATUS (set
// in tests/CMakeLists.txt, which gives CTest the same number as
// SKIP_RETURN_CODE), so CTest reports the program as skipped. A pattern on
// the output would not do: CTest lets a matching pattern override a failing
// status, so a program with one skipped and one failing test would show as
// skipped.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0)
        return 1;
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? TEST_SKIP_STATUS : 0;
}
