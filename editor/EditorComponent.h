#pragma once
// The plug-in's window: logo and version, the input selector, the order ("Resolution") and the
// output gain. The user's choices go to the processor's setters; the processor refreshes the
// controls on the message thread, never the other way round (a refresh does not write back).
// An alt + right-click on the logo opens the hidden debug menu of plot windows
// (EditorDebugMenu.cpp).
//
// Threads: message thread only.

#include "editor/ComponentWindow.h"
#include "editor/OrbLookAndFeel.h"
#include "editor/OrbPhonComboBox.h"
#include "editor/PlotWindows.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace tavrin {

class ZuroProcessor;

class EditorComponent : public juce::AudioProcessorEditor,
                        public juce::ComboBox::Listener,
                        public juce::Slider::Listener {
public:
    explicit EditorComponent(ZuroProcessor& processor);
    ~EditorComponent() override;

    // The debug menu's trigger (EditorDebugMenu.cpp).
    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void sliderValueChanged(juce::Slider* slider) override;

    // The processor's refreshes: show its current value, without notifying the processor.
    void refreshInputBox();
    void refreshOrderBox();
    void refreshGainSlider();

    // Debug menu and plot windows (EditorDebugMenu.cpp).
    void showDebugMenu(juce::Point<int> position);
    // Gives every open plot window a fresh plot on the current chain.
    void updateGraph();

    [[nodiscard]] ZuroProcessor& processor() noexcept { return zuroProcessor; }

    // Gain mappings shared with the processor's refresh.
    [[nodiscard]] static double gainToSliderDb(float gain) noexcept;
    [[nodiscard]] static float sliderDbToGain(double db) noexcept;

private:
    void onDebugMenuResult(int itemId);

    OrbPhonComboBox inputBox;
    juce::ComboBox orderBox;
    juce::Slider gainSlider;
    juce::Label orderLabel;
    juce::Label inputLabel;
    juce::Label gainLabel;
    OrbLookAndFeel lookAndFeel;
    std::unique_ptr<juce::Drawable> logo;
    // The logo's height as drawn, or a stand-in when the artwork could not be read.
    int logoRowHeight = 0;
    juce::Label titleLabel;
    juce::Label versionLabel;
    ZuroProcessor& zuroProcessor;
    std::unique_ptr<ComponentWindow> syncWindow;
    std::unique_ptr<ComponentWindow> bufferWindow;
    std::unique_ptr<ComponentWindow> distWindow;
    std::unique_ptr<ComponentWindow> matrixWindow;
    std::unique_ptr<ComponentWindow> irMagWindow;
    std::unique_ptr<ComponentWindow> cpuWindow;

    // --- debug menu and plot windows (EditorDebugMenu.cpp) ---------------------------------
    // Made on first use. Declared after the window slots, so it goes first (its retry timer
    // stops) and the slots then close the windows, `cpuWindow` first.
    std::unique_ptr<PlotWindows> plotWindows;
    PlotWindows& plots();

    friend class EditorTestAccess;
};

}  // namespace tavrin
