#include "editor/OrbPhonComboBox.h"

#include "editor/EditorComponent.h"
#include "plugin/ZuroProcessor.h"

#include <algorithm>

namespace tavrin {
namespace {

// The host bus carries the capsule signals only when it has a channel for each capsule.
constexpr int capsuleCount = 84;

}  // namespace

OrbPhonComboBox::~OrbPhonComboBox() = default;

void OrbPhonComboBox::showPopup()
{
    updateContents();
    juce::ComboBox::showPopup();
}

void OrbPhonComboBox::updateContents()
{
    auto* editor = dynamic_cast<EditorComponent*>(getParentComponent());
    if (editor == nullptr) return;
    const auto& processor = editor->processor();
    const std::string input = processor.getInput();

    // None of the changes below notifies the editor: a pending notification would hand the
    // processor whatever the box shows when it is handled, undoing a newer selection.
    setTextWhenNothingSelected("none");
    clear(juce::dontSendNotification);

    // "DAW" is offered only where the processor accepts it; shown disabled when it is the
    // current input all the same, so the box tells what the processor holds.
    if (processor.getTotalNumInputChannels() >= capsuleCount) {
        addItem("DAW", dawItemId);
    } else if (processor.getTotalNumInputChannels() >= 1 || input == "DAW") {
        addItem("DAW (bus too narrow)", dawItemId);
        setItemEnabled(dawItemId, false);
    }

    names = processor.listArrays();
    for (std::size_t k = 0; k < names.size(); ++k)
        addItem(juce::String::fromUTF8(names[k].data(), static_cast<int>(names[k].size())), static_cast<int>(k) + 1);

    if (input == "DAW") {
        setSelectedId(dawItemId, juce::dontSendNotification);
    } else if (input == "none") {
        setSelectedId(0, juce::dontSendNotification);
    } else if (const auto found = std::find(names.begin(), names.end(), input); found != names.end()) {
        setSelectedId(static_cast<int>(found - names.begin()) + 1, juce::dontSendNotification);
    } else {
        // An array that has gone: its name stays visible, with no item selected.
        setText(juce::String::fromUTF8(input.data(), static_cast<int>(input.size())), juce::dontSendNotification);
    }
}

}  // namespace tavrin
