#pragma once
// The editor's input selector: "DAW" (the host's input bus) and every attached array, showing
// the processor's current input. The list is rebuilt on every refresh and each time the popup
// opens, so a newly attached array appears without reopening the window.
//
// An item's id stands for its name, not its place in the list: an array keeps the id it was
// first listed with for the life of the box. A refresh can rebuild the list under an open popup
// (an array went away, supervision selected "none"), and the popup answers with the id it was
// shown with; that id must still mean the name the user clicked.
//
// Threads: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace tavrin {

class OrbPhonComboBox : public juce::ComboBox {
public:
    // Id of the "DAW" item; arrays take ids from 1 up, one per name, in the order first seen.
    static constexpr int dawItemId = 1000;

    OrbPhonComboBox() = default;
    ~OrbPhonComboBox() override;

    // Rescans, then shows the popup.
    void showPopup() override;
    // Rebuilds the items and selects the processor's current input, without notifying the
    // editor (a refresh is not a user choice). Does nothing outside an EditorComponent.
    void updateContents();

    // The input the user's last choice names: "DAW" for its item, the array an id was given to
    // (also when a refresh has dropped it meanwhile), else the text shown ("" for nothing).
    [[nodiscard]] std::string chosenInput();

private:
    // The id of an array name, given on first sight.
    int idForName(const std::string& name);

    std::vector<std::string> names;    // arrays as listed at the last refresh
    std::vector<std::string> idNames;  // every name given an id: id k names idNames[k - 1]
};

}  // namespace tavrin
