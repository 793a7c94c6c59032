#pragma once
// A process-wide record of calls into the platform layers. Layers append a
// short text per call while recording is on; tests switch it on, run the code
// under test and read what was called, in order.

#include <string>
#include <string_view>
#include <vector>

namespace qor::platform::kernel {

class CallLog {
public:
    void setEnabled(bool on);
    bool enabled() const;
    // Appends one entry when recording is on.
    void record(std::string_view layer, std::string_view text);
    // Entries as "layer: text", oldest first.
    std::vector<std::string> entries() const;
    // Entries of one layer only, without the layer name.
    std::vector<std::string> entriesOf(std::string_view layer) const;
    void clear();
};

// The one call log of the process.
CallLog& callLog();

}  // namespace qor::platform::kernel
