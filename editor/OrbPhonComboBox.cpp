#include "editor/OrbPhonComboBox.h"

namespace tavrin {

OrbPhonComboBox::~OrbPhonComboBox() = default;

void OrbPhonComboBox::showPopup()
{
    updateContents();
    juce::ComboBox::showPopup();
}

// Placeholder until the selector lands.
void OrbPhonComboBox::updateContents() {}

}  // namespace tavrin
