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
    for (const auto& name : names)
        addItem(juce::String::fromUTF8(name.data(), static_cast<int>(name.size())), idForName(name));

    if (input == "DAW") {
        setSelectedId(dawItemId, juce::dontSendNotification);
    } else if (input == "none") {
        setSelectedId(0, juce::dontSendNotification);
    } else if (std::find(names.begin(), names.end(), input) != names.end()) {
        setSelectedId(idForName(input), juce::dontSendNotification);
    } else {
        // An array that has gone: its name stays visible, with no item selected.
        setText(juce::String::fromUTF8(input.data(), static_cast<int>(input.size())), juce::dontSendNotification);
    }
}

int OrbPhonComboBox::idForName(const std::string& name)
{
    const auto known = std::find(idNames.begin(), idNames.end(), name);
    if (known != idNames.end()) return static_cast<int>(known - idNames.begin()) + 1;
    idNames.push_back(name);
    return static_cast<int>(idNames.size());
}

std::string OrbPhonComboBox::chosenInput()
{
    // The id last chosen, kept by the box even when no item carries it any more (a popup
    // opened before a refresh answers with the ids it was shown with).
    const int id = getSelectedIdAsValue().getValue();
    if (id == dawItemId) return "DAW";
    if (id >= 1 && static_cast<std::size_t>(id) <= idNames.size()) return idNames[static_cast<std::size_t>(id) - 1];
    return getText().toStdString();
}

}  // namespace tavrin
