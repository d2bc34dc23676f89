#include "editor/EditorComponent.h"

// Placeholder until the debug menu lands.

namespace tavrin {

void EditorComponent::mouseDown(const juce::MouseEvent&) {}
void EditorComponent::showDebugMenu(juce::Point<int>) {}
void EditorComponent::onDebugMenuResult(int) {}
void EditorComponent::updateGraph() {}

}  // namespace tavrin
