#pragma once
// The editor's input selector: "DAW" (the host's input bus) and every attached array, showing
// the processor's current input. The list is rebuilt on every refresh and each time the popup
// opens, so a newly attached array appears without reopening the window.
//
// Threads: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace tavrin {

class OrbPhonComboBox : public juce::ComboBox {
public:
    // Id of the "DAW" item; arrays take the ids 1..n in list order.
    static constexpr int dawItemId = 1000;

    OrbPhonComboBox() = default;
    ~OrbPhonComboBox() override;

    // Rescans, then shows the popup.
    void showPopup() override;
    // Rebuilds the items and selects the processor's current input, without notifying the
    // editor (a refresh is not a user choice). Does nothing outside an EditorComponent.
    void updateContents();

private:
    std::vector<std::string> names;  // arrays as listed at the last refresh
};

}  // namespace tavrin
