/*
 * Lays out and drives the plug-in's main window: a logo row, then the input, order and gain rows.
 * The constructor fills the order box from a fixed table, disabling orders that need more channels
 * than the processor has outputs. It then shows the processor's current values without notifying
 * it. User changes reach the processor through the two listener callbacks, and the refresh methods
 * push the processor's values back with dontSendNotification. The processor holds gain as a linear
 * factor, and the slider shows it in decibels.
 */
#include "editor/EditorComponent.h"

#include "plugin/ZuroProcessor.h"

#include "OrbiphonResources.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrin {
namespace {

// The width is fixed. The height is the logo row plus windowHeightBelowLogo: three rows of rowGap
// + rowHeight (120) and the two margins (20) make 140.
constexpr int windowWidth = 450;
constexpr int windowHeightBelowLogo = 140;
constexpr int margin = 10;
// This column also sets the logo's width and, through it, the width of every row label.
constexpr int labelColumnWidth = 100;
constexpr int titleWidth = 250;
constexpr int rowGap = 10;
constexpr int rowHeight = 30;
// The logo row's height when the logo cannot be drawn: the artwork's own height, doubled.
constexpr int fallbackLogoHeight = 50;

constexpr double gainMinDb = -30.0;
constexpr double gainMaxDb = 50.0;
constexpr double gainStepDb = 0.1;
// Gains at or below this level count as silence.
constexpr float silenceDb = -100.0f;

constexpr const char* narrowBusSuffix = " (bus too narrow)";

struct OrderItem {
    int id;  // the processor's order value
    const char* text;
    int outputsNeeded;
};

// ACN channels of each order, (order + 1)^2; raw passes the 84 capsules.
constexpr OrderItem orderItems[] = {
    {1, "1st order", 4}, {2, "2nd order", 9}, {3, "3rd order", 16},
    {4, "4th order", 25}, {5, "5th order", 36}, {-1, "raw", 84},
};

// The embedded logo drawn at twice its size, or null when the artwork cannot be read.
std::unique_ptr<juce::Drawable> makeLogo()
{
    auto logo = juce::Drawable::createFromImageData(OrbiphonResources::logo_svg,
                                                    static_cast<std::size_t>(OrbiphonResources::logo_svgSize));
    // With a null logo, the row uses fallbackLogoHeight and mouseDown never opens the debug menu.
    if (logo == nullptr) return nullptr;
    const int width = logo->getWidth();
    const int height = logo->getHeight();
    // The transform doubles the drawing, so the bounds take twice the artwork's size. The
    // constructor reads this doubled height as the logo row height.
    logo->setDrawableTransform(juce::AffineTransform::scale(2.0f));
    logo->setBounds(0, 0, 2 * width, 2 * height);
    return logo;
}

}  // namespace

EditorComponent::EditorComponent(ZuroProcessor& processor)
    : juce::AudioProcessorEditor(processor), logo(makeLogo()), zuroProcessor(processor)
{
    logoRowHeight = logo != nullptr ? logo->getHeight() : fallbackLogoHeight;
    // Set explicitly rather than relying on the process-wide default, which another instance's
    // editor may withdraw while this one is open.
    setLookAndFeel(&lookAndFeel);

    orderLabel.setText("Resolution", juce::dontSendNotification);
    orderLabel.attachToComponent(&orderBox, true);
    addAndMakeVisible(orderLabel);
    inputLabel.setText("Input", juce::dontSendNotification);
    inputLabel.attachToComponent(&inputBox, true);
    addAndMakeVisible(inputLabel);

    inputBox.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(inputBox);
    inputBox.addListener(this);

    const int outputs = zuroProcessor.getTotalNumOutputChannels();
    for (const auto& item : orderItems) {
        // Example: with 16 outputs, 1st to 3rd order are enabled, while 4th, 5th and raw are
        // listed with the suffix and disabled.
        if (item.outputsNeeded > outputs) {
            orderBox.addItem(juce::String(item.text) + narrowBusSuffix, item.id);
            orderBox.setItemEnabled(item.id, false);
        } else {
            orderBox.addItem(item.text, item.id);
        }
    }
    orderBox.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(orderBox);
    orderBox.addListener(this);

    gainLabel.setText("Gain", juce::dontSendNotification);
    gainLabel.attachToComponent(&gainSlider, true);
    addAndMakeVisible(gainLabel);
    addAndMakeVisible(gainSlider);
    gainSlider.setRange(gainMinDb, gainMaxDb, gainStepDb);
    gainSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    gainSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    gainSlider.addListener(this);
    // A double click sets the slider back to 0 dB, which is a gain of 1.
    gainSlider.setDoubleClickReturnValue(true, 0.0);

    // The controls show the processor's state; none of this is a user choice, so nothing
    // notifies the processor (a gain of 0 shown as the slider's -30 dB must stay 0).
    refreshOrderBox();
    refreshInputBox();
    refreshGainSlider();

    if (logo != nullptr) addAndMakeVisible(*logo);
    versionLabel.setText(JucePlugin_VersionString, juce::dontSendNotification);
    versionLabel.setJustificationType(juce::Justification::centredRight);
    addAndMakeVisible(versionLabel);
    titleLabel.setFont(juce::Font(18.0f));
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(titleLabel);

    // With the fallback height of 50, the window is 450 x 190.
    setSize(windowWidth, logoRowHeight + windowHeightBelowLogo);
    resized();
}

// Clears the editor's reference to lookAndFeel before that member is destroyed, after this body
// runs.
EditorComponent::~EditorComponent() { setLookAndFeel(nullptr); }

void EditorComponent::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void EditorComponent::resized()
{
    // Rows are cut from the top of the margin-reduced area. In the logo row the version label gets
    // what is left: 450 - 20 - 100 - 250 = 80.
    auto area = getLocalBounds().reduced(margin);
    auto logoRow = area.removeFromTop(logoRowHeight);
    const auto logoArea = logoRow.removeFromLeft(labelColumnWidth);
    if (logo != nullptr) logo->setBounds(logoArea);
    titleLabel.setBounds(logoRow.removeFromLeft(titleWidth));
    versionLabel.setBounds(logoRow);

    const int labelWidth = logoArea.getWidth();
    const std::pair<juce::Label*, juce::Component*> rows[] = {
        {&inputLabel, &inputBox}, {&orderLabel, &orderBox}, {&gainLabel, &gainSlider}};
    for (const auto& [label, control] : rows) {
        area.removeFromTop(rowGap);
        auto row = area.removeFromTop(rowHeight);
        label->setBounds(row.removeFromLeft(labelWidth));
        control->setBounds(row);
    }
}

void EditorComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box == &orderBox) {
        // Id 0 means nothing is selected, and the processor is not asked to set it.
        const int id = orderBox.getSelectedId();
        if (id != 0) zuroProcessor.setOrder(id);
    } else if (box == &inputBox) {
        zuroProcessor.setInput(inputBox.chosenInput());
    }
}

void EditorComponent::sliderValueChanged(juce::Slider* slider)
{
    // The slider's -30 dB minimum sends a gain of about 0.0316, not 0.
    if (slider == &gainSlider) zuroProcessor.setGain(sliderDbToGain(gainSlider.getValue()));
}

void EditorComponent::refreshInputBox() { inputBox.updateContents(); }

void EditorComponent::refreshOrderBox() { orderBox.setSelectedId(zuroProcessor.getOrder(), juce::dontSendNotification); }

void EditorComponent::refreshGainSlider()
{
    gainSlider.setValue(gainToSliderDb(zuroProcessor.getGain()), juce::dontSendNotification);
}

double EditorComponent::gainToSliderDb(float gain) noexcept
{
    // The negated test also sends NaN and negative gains to silence.
    if (!(gain > 0.0f)) return silenceDb;
    // Example: a gain of 0.5 gives about -6.02 dB, and 1e-6 gives -120 dB, which is clamped to
    // -100.
    return std::max(20.0f * std::log10(gain), silenceDb);
}

float EditorComponent::sliderDbToGain(double db) noexcept
{
    const auto value = static_cast<float>(db);
    // The slider's range starts at -30 dB, so its values always map to a positive gain. Example:
    // 20 dB gives 10^(20 * 0.05) = 10.
    return value > silenceDb ? std::pow(10.0f, value * 0.05f) : 0.0f;
}

}  // namespace tavrin
