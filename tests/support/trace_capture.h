// Reading back what the code under test traces: a real trace layer with its
// trace and error files in a scratch folder, for tests whose behaviour
// includes a report (a failure path that must say what failed).
#pragma once

#include <string>
#include <vector>

class KavTestTraceCapture {
public:
    // Starts the layers the trace files stand on and the trace layer, with
    // every trace level at its start value. Construct it inside a test.
    KavTestTraceCapture();
    // Stops them, puts the start levels back and removes the folder.
    ~KavTestTraceCapture();
    KavTestTraceCapture(const KavTestTraceCapture &) = delete;
    KavTestTraceCapture &operator=(const KavTestTraceCapture &) = delete;

    // The lines written to the error file / the trace file since the last
    // call (or since the process-started line), without their time prefix.
    std::vector<std::string> TakeErrorLines();
    std::vector<std::string> TakeTraceLines();

private:
    std::vector<std::string> TakeLines(const char *pName, size_t *pNumTaken);

    std::string dir_;
    size_t numErrorLinesTaken_ = 1; // the process-started line
    size_t numTraceLinesTaken_ = 1;
};
