// confmend runs as a real process: the program itself for the command lines
// that touch no file, and the probe (the same logic on an installation tree
// in the build tree, with a recording script in place of pkill) for the rest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cyclic_env.h"
#include "support/run_program.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

const std::string CONFMEND = KAV_BIN_DIR "/confmend";
const std::string PROBE = KAV_PROBE_DIR "/confmend_probe";
// The components that have a valid index: 0, 2, 7 and 9 to 12, in this order. Giving all of them a
// file lets a test notice a change made to the wrong one.
const std::vector<std::string> COMPONENTS = {"rud", "kav", "ixo", "kav1", "kav2", "kav3", "kav4"};


std::string componentText(const std::string &name) { return "name=" + name + "\n"; }

// Builds a new installation tree with a name/cfg/conf.txt for each component and two stopper
// scripts, so that a test starts from known contents and without a recorded stop.
class ConfmendTree : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = kavTest_TmpPath("confmend");
        // A run that was killed may have left its tree behind, with changed files and recorded
        // calls.
        fs::remove_all(root_);
        for (const std::string &name : COMPONENTS) {
            fs::create_directories(cfgDir(name));
            kavTest_WriteFile(conf(name), componentText(name));
        }
        // calls_ must be set before writeStopper runs, because its path is written into both
        // scripts. The file itself appears when a script first runs, so its absence shows that
        // nothing was stopped.
        calls_ = root_ / "stop_calls";
        stopOk_ = writeStopper("stop_ok", 0);
        stopFail_ = writeStopper("stop_fail", 1);
    }

    void TearDown() override { fs::remove_all(root_); }

    // A stand-in for pkill that appends its argument count and arguments,
    // one a line, to calls_ and ends with status.
    fs::path writeStopper(const std::string &name, int status)
    {
        fs::path path = root_ / name;
        kavTest_WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + calls_.string() + "'\nexit " +
                             std::to_string(status) + "\n");
        // The execute bit is needed because the script is started as a program of its own, like
        // pkill.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path cfgDir(const std::string &name) const { return root_ / name / "cfg"; }
    fs::path conf(const std::string &name = "kav") const { return cfgDir(name) / "conf.txt"; }
    // Where the tool builds the new content before renaming it over conf.txt. It is gone after a
    // successful run and stays behind when the rename fails.
    fs::path tmp(const std::string &name = "kav") const { return cfgDir(name) / "conf_tmp.txt"; }

    KavTestRunResult run(const std::vector<std::string> &args, const fs::path &stopper = {},
                         const KavTestRunOptions &opt = {})
    {
        // The probe takes the root and the stopper off the front, so args is exactly the command
        // line of confmend. An empty stopper selects the one that succeeds.
        std::vector<std::string> argv = {PROBE, root_.string() + "/", (stopper.empty() ? stopOk_ : stopper).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return kavTest_Run(argv, opt);
    }

    // Every component's file still holds what SetUp wrote and no temporary
    // file was made.
    void expectTreeUntouched()
    {
        for (const std::string &name : COMPONENTS) {
            EXPECT_EQ(kavTest_ReadFile(conf(name)), componentText(name)) << name;
            EXPECT_FALSE(fs::exists(tmp(name))) << name;
        }
    }

    fs::path root_;
    fs::path calls_;
    fs::path stopOk_;
    fs::path stopFail_;
};

// ---- The program itself ----------------------------------------------------

TEST(ConfmendProgram, WrongArgumentCountEndsWith255)
{
    // Three arguments delete a key and four set it, so the cases are the counts around these:
    // none, one, two and five.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"2"}, {"2", "tgt_port"}, {"2", "tgt_port", "7073", "0", "extra"}};
    for (const auto &args : cases) {
        std::vector<std::string> argv = {CONFMEND};
        argv.insert(argv.end(), args.begin(), args.end());
        KavTestRunResult r = kavTest_Run(argv);
        EXPECT_EQ(r.status, 255) << args.size() << " arguments";
        EXPECT_EQ(r.out + r.err, "");
    }
}

TEST(ConfmendProgram, RefusedComponentIndexEndsWith11)
{
    // The program itself works on the real installation, so only indexes that are refused may be
    // listed here. The last one does not fit in 64 bits and must be refused too, not wrapped into
    // a valid index.
    for (const char *type : {"1", "3", "4", "5", "6", "8", "13", "-1", "99999999999999999999999"}) {
        KavTestRunResult r = kavTest_Run({CONFMEND, type, "tgt_port", "7073", "1"});
        EXPECT_EQ(r.status, 11) << type;
        EXPECT_EQ(r.out + r.err, "");
    }
}

// ---- Content of the new file ----------------------------------------------

struct ContentCase {
    const char *what;
    // Key, value and restart flag set a key; key and restart flag delete it. The flag is 0 in all
    // cases, which is why the test can end by checking that no stopper ran.
    std::vector<std::string> args; // after TYPE 2
    std::string before;
    std::string after;
};

TEST_F(ConfmendTree, ContentCases)
{
    // 8 + 5000 + 3 = 5011 bytes whose key merely begins with tgt_port. A reader working in pieces
    // of a fixed size could mistake a piece for a line of its own or break the line up.
    const std::string longLine = "tgt_port" + std::string(5000, 'x') + "=1\n";
    // The key is the text before the first =, compared byte by byte. Setting a to 9 therefore
    // turns a=b=c into a=9, while b=a=1 has the key b and stays. A line without = has its line
    // feed in the key, so it cannot equal a key given as an argument.
    const std::vector<ContentCase> cases = {
        {"appended when missing", {"tgt_port", "7073", "0"}, "a=1\nb=2\n", "a=1\nb=2\ntgt_port=7073\n"},
        {"appended on its own line after a last line without line feed", {"tgt_port", "7073", "0"}, "a=1\nb=2",
         "a=1\nb=2\ntgt_port=7073\n"},
        {"appended to an empty file", {"tgt_port", "7073", "0"}, "", "tgt_port=7073\n"},
        {"every duplicate replaced in place", {"tgt_port", "7073", "0"}, "tgt_port=1\nx=2\ntgt_port=3\n",
         "tgt_port=7073\nx=2\ntgt_port=7073\n"},
        {"every duplicate deleted", {"tgt_port", "0"}, "tgt_port=1\nx=2\ntgt_port=3\ny\n", "x=2\ny\n"},
        {"last line without line feed replaced", {"tgt_port", "7073", "0"}, "a=1\ntgt_port=1",
         "a=1\ntgt_port=7073\n"},
        {"last line without line feed deleted", {"tgt_port", "0"}, "a=1\ntgt_port=1", "a=1\n"},
        {"blank before = is part of the key", {"tgt_port", "7073", "0"}, "tgt_port = 7072\n",
         "tgt_port = 7072\ntgt_port=7073\n"},
        {"keys compare with case", {"tgt_port", "0"}, "TGT_PORT=1\nTgt_port=2\n", "TGT_PORT=1\nTgt_port=2\n"},
        {"longer and shorter keys do not match", {"tgt_port", "0"}, "tgt_port_x=1\ntgt_por=2\ntgt=3\n",
         "tgt_port_x=1\ntgt_por=2\ntgt=3\n"},
        {"a line starting with = has an empty key", {"tgt_port", "0"}, "=tgt_port\n=\n", "=tgt_port\n=\n"},
        {"a line without = keeps its line feed in its key", {"tgt_port", "0"}, "tgt_port\nb=1\n",
         "tgt_port\nb=1\n"},
        {"a value may hold =", {"tgt_port", "a=b", "0"}, "tgt_port=1\n", "tgt_port=a=b\n"},
        {"an empty value", {"tgt_port", "", "0"}, "tgt_port=1\n", "tgt_port=\n"},
        {"long lines pass unchanged", {"tgt_port", "7073", "0"}, longLine + "a=1\n" + longLine,
         longLine + "a=1\n" + longLine + "tgt_port=7073\n"},
        {"only the first = ends the key", {"a", "9", "0"}, "a=b=c\nb=a=1\n", "a=9\nb=a=1\n"},
    };
    for (const ContentCase &c : cases) {
        kavTest_WriteFile(conf(), c.before);
        std::vector<std::string> args = {"2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KavTestRunResult r = run(args);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(kavTest_ReadFile(conf()), c.after) << c.what;
        EXPECT_FALSE(fs::exists(tmp())) << c.what;
    }
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(ConfmendTree, TypeSelectsOnlyItsComponent)
{
    // Leading digits decide and the rest is ignored: 12abc selects 12, and word, which has no
    // digits, counts as 0 and selects rud.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "rud"},  {"2", "kav"},  {"7", "ixo"},    {"9", "kav1"},  {"10", "kav2"},
        {"11", "kav3"}, {"12", "kav4"}, {"word", "rud"}, {"12abc", "kav4"},
    };
    for (const auto &[type, name] : cases) {
        KavTestRunResult r = run({type, "k", "v", "0"});
        EXPECT_EQ(r.status, 0) << type;
        for (const std::string &other : COMPONENTS) {
            std::string expected = componentText(other) + (other == name ? "k=v\n" : "");
            EXPECT_EQ(kavTest_ReadFile(conf(other)), expected) << "type " << type << ", file of " << other;
            // All files are put back, since the next type is again compared with the initial text.
            kavTest_WriteFile(conf(other), componentText(other));
        }
    }
}

TEST_F(ConfmendTree, RefusedComponentIndexTouchesNoFile)
{
    // The key name exists in each file, so an index accepted by mistake would alter or add a line,
    // and the restart flag 1 would leave a recorded call.
    for (const char *type : {"1", "3", "4", "5", "6", "8", "13", "-2"}) {
        EXPECT_EQ(run({type, "name", "x", "1"}).status, 11) << type;
    }
    expectTreeUntouched();
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(ConfmendTree, NewFileKeepsOwnerAndPermissionBits)
{
    // Giving a file away needs root. The owner, group and mode differ from what a newly made file
    // would normally get, so finding them afterwards shows that they were carried over.
    ASSERT_EQ(chown(conf().c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(conf().c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat(conf().c_str(), &before), 0);

    ASSERT_EQ(run({"2", "k", "v", "0"}).status, 0);
    struct stat after;
    ASSERT_EQ(stat(conf().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file is replaced, not rewritten in place";
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(kavTest_ReadFile(conf()), componentText("kav") + "k=v\n");
}

// ---- Stopping the component -------------------------------------------------

TEST_F(ConfmendTree, RestartRunsTheStopperWithTheNameAsOneArgument)
{
    // A number other than 0 asks for the stop, negative ones included, while word counts as 0. The
    // recorded 1 is the argument count, followed by the component's name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "1\nkav\n"}, {"-1", "1\nkav\n"}, {"7", "1\nkav\n"}, {"0", ""}, {"word", ""},
    };
    for (const auto &[restart, calls] : cases) {
        // The stopper appends, so calls of the previous case would be counted again.
        fs::remove(calls_);
        EXPECT_EQ(run({"2", "k", "v", restart}).status, 0) << restart;
        EXPECT_EQ(fs::exists(calls_) ? kavTest_ReadFile(calls_) : "", calls) << restart;
    }
    fs::remove(calls_);
    // With three arguments the last is the restart flag and k is to be deleted. The file of kav1
    // has no such key, yet the component is still stopped.
    EXPECT_EQ(run({"9", "k", "1"}).status, 0);
    EXPECT_EQ(kavTest_ReadFile(calls_), "1\nkav1\n");
}

TEST_F(ConfmendTree, FailedStopEndsWith64AfterTheFileChanged)
{
    // The new file is in place before the stopper runs, and a failed stop does not take it back.
    EXPECT_EQ(run({"2", "k", "v", "1"}, stopFail_).status, 64);
    EXPECT_EQ(kavTest_ReadFile(calls_), "1\nkav\n");
    EXPECT_EQ(kavTest_ReadFile(conf()), componentText("kav") + "k=v\n");

    // A stopper that cannot be started gives the same status as one that fails. The line k=v of
    // the first run is replaced by k=w.
    EXPECT_EQ(run({"2", "k", "w", "1"}, root_ / "no_such_stopper").status, 64);
    EXPECT_EQ(kavTest_ReadFile(conf()), componentText("kav") + "k=w\n");
}

// ---- Files that cannot be used ----------------------------------------------

TEST_F(ConfmendTree, UnreadableConfigurationOrUnwritableTemporaryEndsWith168)
{
    fs::remove(conf());
    EXPECT_EQ(run({"2", "k", "v", "1"}).status, 168);
    EXPECT_FALSE(fs::exists(tmp()));

    // Linux lets a directory be opened for reading and refuses the read itself, so a temporary
    // file may exist by then. The remove of tmp() below accepts both outcomes.
    fs::create_directory(conf());
    EXPECT_EQ(run({"2", "k", "v", "1"}).status, 168) << "a configuration path that cannot be read as a file";
    EXPECT_TRUE(fs::is_directory(conf()));
    fs::remove(conf());
    fs::remove(tmp());

    kavTest_WriteFile(conf(), "a=1\n");
    // Root is not held back by permission bits, but even root cannot open a directory for writing.
    fs::create_directory(tmp());
    EXPECT_EQ(run({"2", "k", "v", "1"}).status, 168);
    EXPECT_EQ(kavTest_ReadFile(conf()), "a=1\n");
    // Each run above asked for a restart; failing before the file is replaced must leave the
    // component running.
    EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(ConfmendTree, FailedRenameEndsWith65AndKeepsTheOldFile)
{
    // An unprivileged user who may write both files but not the directory:
    // the copy succeeds and only the rename is refused.
    const uid_t user = 4321;
    ASSERT_EQ(getuid(), 0u) << "needs root to run the tool as another user";
    kavTest_WriteFile(conf(), "a=1\n");
    // The user cannot create files in the directory, so the temporary file has to exist beforehand
    // and belong to that user.
    kavTest_WriteFile(tmp(), "");
    for (const fs::path &path : {conf(), tmp()}) {
        ASSERT_EQ(chown(path.c_str(), user, user), 0);
    }
    // Search permission on the path lets the user reach both files. Renaming needs write
    // permission on cfg itself, which is withheld.
    fs::permissions(root_, fs::perms::others_exec | fs::perms::owner_all);
    fs::permissions(root_ / "kav", fs::perms::others_exec | fs::perms::owner_all);
    fs::permissions(cfgDir("kav"), fs::perms::others_exec | fs::perms::others_read | fs::perms::owner_all);

    KavTestRunOptions asUser;
    asUser.uid = user;
    EXPECT_EQ(run({"2", "k", "v", "1"}, {}, asUser).status, 65);
    EXPECT_EQ(kavTest_ReadFile(conf()), "a=1\n");
    EXPECT_EQ(kavTest_ReadFile(tmp()), "a=1\nk=v\n") << "the finished copy stays behind";
    EXPECT_FALSE(fs::exists(calls_));
}

} // namespace
