#pragma once
// The plug-in's look: a dark window, light-grey controls with rounded corners, and the embedded
// typeface for the texts of labels, combo boxes, slider pop-ups and popup menus. While it
// exists it is the framework's default look-and-feel, so diagnostic windows and menus draw
// with it too; windows and menus that must keep it after another editor withdraws the default
// set it on themselves.
//
// Threads: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavrin {

class OrbLookAndFeel : public juce::LookAndFeel_V4 {
public:
    // Makes the typeface from the embedded font (the framework's default sans font when that
    // fails), sets the colour table and makes itself the default look-and-feel.
    OrbLookAndFeel();
    // Withdraws itself as the default, if it still is.
    ~OrbLookAndFeel() override;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                   int& idealWidth, int& idealHeight) override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void drawLabel(juce::Graphics&, juce::Label&) override;
    juce::Font getLabelFont(juce::Label&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Font getSliderPopupFont(juce::Slider&) override;

    // True when the embedded font could be used; false means the default sans font stands in.
    [[nodiscard]] bool hasEmbeddedTypeface() const noexcept { return typeface != nullptr; }

private:
    [[nodiscard]] juce::Font fontOfHeight(float height) const;

    // Shared by every font the overrides return; null when the embedded font was refused.
    juce::Typeface::Ptr typeface;
};

}  // namespace tavrin
