/*
 * Wraps a test environment in a gate that runs it only when a selected test comes from a given
 * source file. SetUp decides by walking the registered tests, and TearDown follows that decision.
 */
#include "support/file_env.h"

#include <cstring>
#include <memory>

namespace {

class FileEnvGate : public testing::Environment {
public:
    FileEnvGate(testing::Environment *env, const char *file) : env_(env), file_(file) {}
    void SetUp() override
    {
        // Decided here and not in the constructor: registration can happen during static
        // initialisation, before the other tests are registered and the filter is applied.
        bActive_ = RunsTestOfFile();
        if (bActive_) {
            env_->SetUp();
        }
    }
    void TearDown() override
    {
        if (bActive_) {
            env_->TearDown();
        }
    }

private:
    bool RunsTestOfFile() const
    {
        const testing::UnitTest *pUnit = testing::UnitTest::GetInstance();
        for (int s = 0; s < pUnit->total_test_suite_count(); ++s) {
            const testing::TestSuite *pSuite = pUnit->GetTestSuite(s);
            for (int t = 0; t < pSuite->total_test_count(); ++t) {
                const testing::TestInfo *pInfo = pSuite->GetTestInfo(t);
                if (pInfo->should_run() && strcmp(pInfo->file(), file_) == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    std::unique_ptr<testing::Environment> env_;
    // Kept as a pointer, not copied, so the string must outlive the gate, as a __FILE__ literal
    // does.
    const char *file_;
    bool bActive_ = false;
};

} // namespace

void kavTest_RegisterFileEnv(testing::Environment *env, const char *file)
{
    // googletest takes ownership of the gate and deletes it, and env with it.
    testing::AddGlobalTestEnvironment(new FileEnvGate(env, file));
}
