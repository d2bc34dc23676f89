#include "editor/EditorComponent.h"

#include "plugin/ZuroProcessor.h"

// Placeholder until the window lands: an empty window of the final width.

namespace tavrin {

EditorComponent::EditorComponent(ZuroProcessor& processor)
    : juce::AudioProcessorEditor(processor), zuroProcessor(processor)
{
    setSize(450, 190);
}

EditorComponent::~EditorComponent() { setLookAndFeel(nullptr); }

void EditorComponent::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void EditorComponent::resized() {}
void EditorComponent::comboBoxChanged(juce::ComboBox*) {}
void EditorComponent::sliderValueChanged(juce::Slider*) {}
void EditorComponent::refreshInputBox() {}
void EditorComponent::refreshOrderBox() {}
void EditorComponent::refreshGainSlider() {}
double EditorComponent::gainToSliderDb(float) noexcept { return 0.0; }
float EditorComponent::sliderDbToGain(double) noexcept { return 1.0f; }

}  // namespace tavrin
