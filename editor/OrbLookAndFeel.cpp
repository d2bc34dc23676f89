/*
 * Gives the plug-in its colours, fonts and shapes. The constructor fills the colour table and
 * installs the object as the framework default; the destructor withdraws it only while it is still
 * the default. Every font-returning override goes through `fontOfHeight`, so all texts share one
 * typeface and differ only in height. Popup menus, combo boxes and sliders take their colours from
 * this object's table, while labels take theirs from the label itself, so a label's own colour
 * settings win.
 */
#include "editor/OrbLookAndFeel.h"

#include "editor/EmbeddedTypeface.h"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// Used both for the window background and for the highlighted popup row, so a highlighted item
// takes on the window's colour.
const juce::Colour windowGrey{0xff222222};

}  // namespace

OrbLookAndFeel::OrbLookAndFeel() : typeface(embeddedTypeface())
{
    namespace Colours = juce::Colours;
    setColour(juce::ResizableWindow::backgroundColourId, windowGrey);
    setColour(juce::Slider::thumbColourId, Colours::lightgrey);
    setColour(juce::Slider::trackColourId, Colours::lightgrey);
    setColour(juce::Slider::textBoxTextColourId, Colours::black);
    setColour(juce::Slider::textBoxBackgroundColourId, Colours::lightgrey);
    setColour(juce::Slider::rotarySliderFillColourId, Colours::lightgrey);
    setColour(juce::ComboBox::textColourId, Colours::black);
    setColour(juce::ComboBox::backgroundColourId, Colours::lightgrey);
    setColour(juce::Label::textColourId, Colours::white);
    setColour(juce::PopupMenu::backgroundColourId, Colours::lightgrey);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, windowGrey);
    setColour(juce::PopupMenu::textColourId, Colours::black);
    setColour(juce::PopupMenu::highlightedTextColourId, Colours::white);
    setColour(juce::TextButton::buttonColourId, Colours::darkgrey);
    setColour(juce::TextButton::buttonOnColourId, Colours::lightgrey);
    // From here on, any component without its own look-and-feel draws with these colours and
    // overrides.
    juce::LookAndFeel::setDefaultLookAndFeel(this);
}

OrbLookAndFeel::~OrbLookAndFeel()
{
    // Compares identities so that a default installed later by another object is left in place;
    // only this object's own registration is withdrawn before it is destroyed.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == this) juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

juce::Font OrbLookAndFeel::fontOfHeight(float height) const
{
    // A null typeface means the embedded font was refused, and the framework's default font stands
    // in. `withHeight` returns a new font, so the shared typeface is never changed.
    const juce::Font base = typeface != nullptr ? juce::Font(typeface) : juce::Font();
    return base.withHeight(height);
}

void OrbLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    constexpr float corner = 12.0f;
    const auto bounds = button.getLocalBounds().toFloat().reduced(0.5f, 0.5f);
    // Keyboard focus raises the saturation (×1.3), otherwise it is lowered (×0.9), and a disabled
    // button is drawn at half alpha. For example, a disabled button without focus ends up at 0.9
    // saturation and 0.5 alpha.
    auto colour = backgroundColour.withMultipliedSaturation(button.hasKeyboardFocus(true) ? 1.3f : 0.9f)
                      .withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f);
    // Pressed shifts the colour further (0.2) than hover (0.05); when both flags are set, the
    // pressed amount is used.
    if (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted)
        colour = colour.contrasting(shouldDrawButtonAsDown ? 0.2f : 0.05f);
    g.setColour(colour);

    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();
    if (left || right || top || bottom) {
        juce::Path path;
        // A corner stays rounded only when neither of its two sides is connected. For example, a
        // button connected only on its left gets square top-left and bottom-left corners and
        // rounded right corners.
        path.addRoundedRectangle(bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight(), corner, corner,
                                 !(left || top), !(right || top), !(left || bottom), !(right || bottom));
        g.fillPath(path);
    } else {
        g.fillRoundedRectangle(bounds, corner);
    }
}

void OrbLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                       bool isActive, bool isHighlighted, bool isTicked, bool /*hasSubMenu*/,
                                       const juce::String& text, const juce::String& /*shortcutKeyText*/,
                                       const juce::Drawable* /*icon*/, const juce::Colour* /*textColour*/)
{
    const auto textColour = findColour(juce::PopupMenu::textColourId);
    const int middle = area.getY() + area.getHeight() / 2;
    // A separator is a 1-px line across the row's middle at 30% of the text colour's alpha. It
    // returns before any highlight or text is drawn.
    if (isSeparator) {
        g.setColour(textColour.withAlpha(0.3f));
        g.drawLine(static_cast<float>(area.getX()), static_cast<float>(middle), static_cast<float>(area.getRight()),
                   static_cast<float>(middle), 1.0f);
        return;
    }
    if (isHighlighted) {
        g.setColour(findColour(juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRect(area);
    }
    if (isTicked) {
        // The tick dot is a quarter of the row height, capped at 16 px, and centred 12 px from the
        // row's left edge. A 24-px row gives a 6-px dot; an 80-px row gives 20, capped to 16.
        const float diameter = std::min(static_cast<float>(area.getHeight()) * 0.25f, 16.0f);
        g.setColour(textColour);
        g.fillEllipse(static_cast<float>(area.getX() + 12) - diameter / 2.0f,
                      static_cast<float>(middle) - diameter / 2.0f, diameter, diameter);
    }
    // A disabled item keeps half-alpha text even when highlighted, because the disabled test comes
    // first.
    if (!isActive)
        g.setColour(textColour.withMultipliedAlpha(0.5f));
    else if (isHighlighted)
        g.setColour(findColour(juce::PopupMenu::highlightedTextColourId));
    else
        g.setColour(textColour);
    g.setFont(getPopupMenuFont());
    // Text is centred in the row after 24 px are trimmed from the left, the column where the tick
    // dot sits.
    g.drawText(text, area.withTrimmedLeft(24), juce::Justification::centred, true);
}

juce::Font OrbLookAndFeel::getPopupMenuFont() { return fontOfHeight(15.0f); }

void OrbLookAndFeel::getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                               int& idealWidth, int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize(text, isSeparator, standardMenuItemHeight, idealWidth, idealHeight);
    // Rows are 80% of the base class's ideal height, rounded and at least 1 px. For example, 24 px
    // becomes lround(19.2) = 19.
    idealHeight = std::max(1, static_cast<int>(std::lround(idealHeight * 0.8)));
}

void OrbLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool /*isButtonDown*/, int /*buttonX*/,
                                  int /*buttonY*/, int /*buttonW*/, int /*buttonH*/, juce::ComboBox& /*box*/)
{
    g.setColour(findColour(juce::ComboBox::backgroundColourId));
    // The body is a 6-px-radius rounded rectangle. The arrow points down, is 8 px wide and 8 px
    // tall, and is centred vertically 12 px from the right edge. For a 100 × 24 box its corners
    // are (84, 8), (92, 8) and (88, 16).
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 6.0f);

    const auto w = static_cast<float>(width);
    const float halfHeight = static_cast<float>(height) / 2.0f;
    juce::Path arrow;
    arrow.addTriangle(w - 16.0f, halfHeight - 4.0f, w - 8.0f, halfHeight - 4.0f, w - 12.0f, halfHeight + 4.0f);
    g.setColour(findColour(juce::ComboBox::textColourId));
    g.fillPath(arrow);
}

juce::Font OrbLookAndFeel::getComboBoxFont(juce::ComboBox&) { return fontOfHeight(14.0f); }

void OrbLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
    const auto bounds = label.getLocalBounds().toFloat();
    // The background comes from the label's own colour, not from this object's table.
    g.setColour(label.findColour(juce::Label::backgroundColourId));
    g.fillRoundedRectangle(bounds, 5.0f);

    // While the label is being edited, its editor shows the text, so only the outline is drawn,
    // and only for an enabled label.
    if (!label.isBeingEdited()) {
        const float alpha = label.isEnabled() ? 1.0f : 0.5f;
        const juce::Font font = getLabelFont(label);
        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(alpha));
        g.setFont(font);
        const auto textArea = getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
        // The line count is the text area's height divided by the font height, at least 1. A 40-px
        // area with a 15-px font allows 2 lines.
        g.drawFittedText(label.getText(), textArea, label.getJustificationType(),
                         std::max(1, static_cast<int>(static_cast<float>(textArea.getHeight()) / font.getHeight())),
                         label.getMinimumHorizontalScale());
        g.setColour(label.findColour(juce::Label::outlineColourId).withMultipliedAlpha(alpha));
    } else if (label.isEnabled()) {
        g.setColour(label.findColour(juce::Label::outlineColourId));
    }
    // For a label that is being edited and is disabled, the colour is still the background colour
    // from above, so the outline blends into the background.
    g.drawRoundedRectangle(bounds, 5.0f, 1.0f);
}

// Keeps the height the label asked for but swaps in the shared typeface.
juce::Font OrbLookAndFeel::getLabelFont(juce::Label& label) { return fontOfHeight(label.getFont().getHeight()); }

void OrbLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                      float /*minSliderPos*/, float /*maxSliderPos*/, juce::Slider::SliderStyle,
                                      juce::Slider&)
{
    const int centre = y + height / 2;
    g.setColour(findColour(juce::Slider::trackColourId));
    // The track is 6 px tall, centred on the row, with a 3-px radius that rounds its ends.
    g.fillRoundedRectangle(static_cast<float>(x), static_cast<float>(centre - 3), static_cast<float>(width), 6.0f, 3.0f);

    // The thumb is 16 × 20 px, centred on `sliderPos` horizontally and on the track vertically.
    const juce::Rectangle<float> thumb(sliderPos - 8.0f, static_cast<float>(centre - 10), 16.0f, 20.0f);
    g.setColour(findColour(juce::Slider::thumbColourId));
    g.fillRoundedRectangle(thumb, 4.0f);
    // The outline uses the slider background colour entry, which the constructor leaves at the
    // base class's value.
    g.setColour(findColour(juce::Slider::backgroundColourId));
    g.drawRoundedRectangle(thumb, 4.0f, 1.0f);
}

juce::Font OrbLookAndFeel::getSliderPopupFont(juce::Slider&) { return fontOfHeight(14.0f); }

}  // namespace tavrin
