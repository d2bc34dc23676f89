// The plug-in window: its layout and looks at the bus widths a host may give, the order items a
// bus can serve, the gain shown for a stored gain, what each control hands the processor, and
// that showing the processor's state never writes it back.

#include "EditorRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Access = EditorTestAccess;

// Opaque ARGB colours that sampled pixels are matched against.
const juce::Colour windowGrey{0xff222222};
const juce::Colour lightGrey{0xffd3d3d3};
const juce::Colour white{0xffffffff};
const juce::Colour black{0xff000000};

// Each test gets the GUI framework and a set of fake arrays handed to makeProcessor.
class EditorWindow : public testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI framework;
    FakeArrays arrays;
};

TEST_F(EditorWindow, LaysOutLogoVersionAndThreeRowsAndDrawsThemAtEveryBusWidth)
{
    struct Case {
        int channels;
        const char* order;  // the start-up order's item as shown
        const char* input;
    };
    // Both buses get the same width; at 2 channels even the first order and the DAW input carry
    // the narrow-bus mark.
    const Case cases[] = {
        {89, "5th order", "none"},
        {25, "4th order", "none"},
        {2, "1st order (bus too narrow)", "DAW (bus too narrow)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        auto processor = makeProcessor(busesOf(c.channels, c.channels), arrays);
        auto editor = openEditor(*processor);
        ASSERT_NE(editor, nullptr);
        editor->addToDesktop(0);
        editor->setVisible(true);
        // Runs the queued messages so layout and any asynchronous refresh are done before anything
        // is measured or drawn.
        drainMessages();

        ASSERT_NE(Access::logo(*editor), nullptr);
        const int logoHeight = Access::logo(*editor)->getHeight();
        EXPECT_NEAR(logoHeight, 49, 1);
        EXPECT_EQ(editor->getWidth(), 450);
        // 10 top margin + logo + 10 + three 30 px rows with 10 px gaps (110) + 10 bottom = logo +
        // 140.
        EXPECT_EQ(editor->getHeight(), logoHeight + 140);
        // The top row spans 450: a 10 margin, logo 100, title 250, version 80 and a 10 margin.
        EXPECT_EQ(Access::logo(*editor)->getBounds(), juce::Rectangle<int>(10, 10, 100, logoHeight));
        EXPECT_EQ(Access::titleLabel(*editor).getBounds(), juce::Rectangle<int>(110, 10, 250, logoHeight));
        EXPECT_EQ(Access::versionLabel(*editor).getBounds(), juce::Rectangle<int>(360, 10, 80, logoHeight));
        EXPECT_EQ(Access::versionLabel(*editor).getText(), "1.0.2");
        EXPECT_TRUE(Access::titleLabel(*editor).getText().isEmpty());
        // First row under the logo row: top margin 10, the logo, then a 10 gap.
        const int row1 = 10 + logoHeight + 10;
        EXPECT_EQ(Access::inputBox(*editor).getBounds(), juce::Rectangle<int>(110, row1, 330, 30));
        EXPECT_EQ(Access::inputLabel(*editor).getBounds(), juce::Rectangle<int>(10, row1, 100, 30));
        EXPECT_EQ(Access::orderBox(*editor).getBounds(), juce::Rectangle<int>(110, row1 + 40, 330, 30));
        EXPECT_EQ(Access::gainSlider(*editor).getBounds(), juce::Rectangle<int>(110, row1 + 80, 330, 30));
        EXPECT_EQ(Access::orderBox(*editor).getText(), c.order);
        EXPECT_EQ(shownText(Access::inputBox(*editor)), c.input);

        const auto image = snapshot(*editor);
        keepImage(image, "editor_" + juce::String(c.channels) + ".png");
        // The window colour in the margins and between the rows.
        for (const auto& [x, y] : {std::pair{3, 3}, {445, 185}, {200, row1 - 5}, {300, row1 + 35}})
            EXPECT_TRUE(near(image.getPixelAt(x, y), windowGrey)) << x << "," << y;
        // The logo draws light on the dark window.
        EXPECT_GT(countPixels(image, {10, 10, 100, logoHeight}, white, 60), 100);
        // The version sits at the right of its row, white; the title row stays empty.
        EXPECT_GT(countPixels(image, {400, 10, 40, logoHeight}, white, 60), 10);
        // No white at all in the title's cells.
        EXPECT_EQ(countPixels(image, {110, 10, 250, logoHeight}, white, 60), 0);
        // Labels in white, left of their controls.
        for (const int y : {row1, row1 + 40, row1 + 80}) EXPECT_GT(countPixels(image, {10, y, 100, 30}, white, 60), 10);
        // Combo boxes: light grey with dark text ("none" is dimmed) and a black arrow 12 px
        // from the right edge.
        for (const int y : {row1, row1 + 40}) {
            // Near the left edge of each box, and the arrow's pixel at x = 428.
            EXPECT_TRUE(near(image.getPixelAt(115, y + 15), lightGrey));
            EXPECT_TRUE(near(image.getPixelAt(440 - 12, y + 14), black));
            EXPECT_GT(countPixels(image, {160, y, 200, 30}, black, 140), 20);
        }
        // The gain slider at 0 dB: its thumb sits 30/80 along the track, which runs left of
        // the text box; the text box is light grey with black text.
        const int sliderCentre = row1 + 80 + 15;
        // 15 px right of the track's start; 8 px higher is window background again.
        EXPECT_TRUE(near(image.getPixelAt(140, sliderCentre), lightGrey));
        EXPECT_TRUE(near(image.getPixelAt(140, sliderCentre - 8), windowGrey));
        EXPECT_GT(countPixels(image, {380, row1 + 80 + 5, 60, 20}, lightGrey), 300);
        EXPECT_GT(countPixels(image, {380, row1 + 80 + 5, 60, 20}, black, 60), 10);
        // A three-pixel band across the whole row above the centre, where the thumb shows as light
        // grey.
        const auto thumb = countPixels(image, {110, sliderCentre - 9, 270, 3}, lightGrey);
        EXPECT_GT(thumb, 20);
        EXPECT_EQ(Access::gainSlider(*editor).getValue(), 0.0);
    }
}

TEST_F(EditorWindow, KeepsItsLayoutWithoutALogo)
{
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    auto editor = openEditor(*processor);
    // Bounds taken with the logo present, to compare after it is dropped and the layout redone.
    const auto inputBounds = Access::inputBox(*editor).getBounds();
    const auto versionBounds = Access::versionLabel(*editor).getBounds();
    Access::dropLogo(*editor);
    editor->resized();
    EXPECT_EQ(Access::versionLabel(*editor).getBounds(), versionBounds);
    EXPECT_EQ(Access::inputBox(*editor).getBounds(), inputBounds);
    const auto image = snapshot(*editor);
    EXPECT_TRUE(near(image.getPixelAt(115, inputBounds.getCentreY()), lightGrey));
    // With the logo gone, nothing white is drawn where it sat.
    EXPECT_EQ(countPixels(image, {10, 10, 100, versionBounds.getHeight()}, white, 60), 0);
}

TEST_F(EditorWindow, DisablesAndMarksTheOrdersTheOutputBusCannotCarry)
{
    // Order items as the box lists them: ids 1 to 5, then raw with id −1.
    const std::vector<std::pair<int, std::string>> items = {{1, "1st order"}, {2, "2nd order"}, {3, "3rd order"},
                                                            {4, "4th order"}, {5, "5th order"}, {-1, "raw"}};
    struct Case {
        int outputs;
        int lastEnabled;  // items up to this index are enabled
    };
    // Order N is enabled from (N + 1)² outputs: 4 for the first, 25 for the fourth, 36 for the
    // fifth, so 35 still stops at the fourth; raw is enabled at 84 and 89 only among these.
    for (const auto& c : {Case{2, -1}, Case{4, 0}, Case{25, 3}, Case{35, 3}, Case{36, 4}, Case{84, 5}, Case{89, 5}}) {
        SCOPED_TRACE(c.outputs);
        auto processor = makeProcessor(busesOf(c.outputs, c.outputs), arrays);
        auto editor = openEditor(*processor);
        auto& box = Access::orderBox(*editor);
        ASSERT_EQ(box.getNumItems(), 6);
        for (int i = 0; i < 6; ++i) {
            const auto& [id, text] = items[static_cast<std::size_t>(i)];
            const bool enabled = i <= c.lastEnabled;
            EXPECT_EQ(box.getItemId(i), id);
            EXPECT_EQ(box.isItemEnabled(id), enabled) << text;
            // A disabled item is renamed with " (bus too narrow)" after its text.
            EXPECT_EQ(box.getItemText(i).toStdString(), enabled ? text : text + " (bus too narrow)");
        }
    }
}

TEST_F(EditorWindow, ShowsTheProcessorsOrderEvenWhenTheBusCannotCarryIt)
{
    auto processor = makeProcessor(busesOf(25, 25), arrays);
    auto editor = openEditor(*processor);
    auto& box = Access::orderBox(*editor);
    for (const auto& [order, shown] : std::vector<std::pair<int, const char*>>{
             {5, "5th order (bus too narrow)"}, {-1, "raw (bus too narrow)"}, {2, "2nd order"}}) {
        // The box shows the order the processor holds, marked when the bus is too narrow, and the
        // processor's value is not clamped in return.
        processor->setOrder(order);
        drainMessages();
        EXPECT_EQ(box.getText(), shown);
        EXPECT_EQ(processor->getOrder(), order);
    }
}

TEST_F(EditorWindow, ShowsTheStoredGainInDecibelsAndNeverWritesItBack)
{
    struct Case {
        float gain;
        double shownDb;
    };
    // Shown values are clamped to the slider's range of −30 to 50 dB: 0 and 1e-6 show −30, and
    // 316.2 gives 49.9998 dB, shown as 50.
    const Case cases[] = {{1.0f, 0.0}, {0.0f, -30.0}, {2.0f, 6.0}, {1e-6f, -30.0}, {316.2f, 50.0}, {0.5f, -6.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        auto processor = makeProcessor(busesOf(89, 89), arrays);
        processor->setGain(c.gain);
        drainMessages();
        auto editor = openEditor(*processor);
        drainMessages();
        EXPECT_NEAR(Access::gainSlider(*editor).getValue(), c.shownDb, 1e-9);
        // Opening the window left the stored gain exactly as it was.
        EXPECT_EQ(processor->getGain(), c.gain);

        // A refresh after the editor opened shows the new gain without answering either.
        processor->setGain(c.gain * 0.25f + 0.125f);
        drainMessages();
        EXPECT_EQ(processor->getGain(), c.gain * 0.25f + 0.125f);
        // The slider shows tenths of a dB: after a gain of 1 the new gain is 0.375, which is
        // −8.519 dB, shown as −8.5.
        EXPECT_NEAR(Access::gainSlider(*editor).getValue(),
                    std::round(10.0 * 20.0 * std::log10(c.gain * 0.25 + 0.125)) / 10.0, 1e-9);
    }
}

TEST_F(EditorWindow, GainMappingsFloorSilenceAtMinusOneHundredDecibels)
{
    const std::pair<float, double> toSlider[] = {
        {1.0f, 0.0}, {0.0f, -100.0}, {-1.0f, -100.0}, {1e-6f, -100.0}, {10.0f, 20.0}, {std::nanf(""), -100.0}};
    // Zero, negative, NaN and gains under −100 dB (1e-6 is −120) all map to the −100 floor.
    for (const auto& [gain, db] : toSlider) EXPECT_NEAR(EditorComponent::gainToSliderDb(gain), db, 1e-4) << gain;
    const std::pair<double, float> toGain[] = {{0.0, 1.0f}, {-100.0, 0.0f}, {-120.0, 0.0f}, {20.0, 10.0f}, {-30.0, 0.0316228f}};
    // At −100 dB and below the gain is exactly zero; −30 dB gives 10^−1.5 ≈ 0.0316228.
    for (const auto& [db, gain] : toGain) EXPECT_NEAR(EditorComponent::sliderDbToGain(db), gain, 1e-6f) << db;
}

TEST_F(EditorWindow, HandsEachUsersChoiceToTheProcessor)
{
    // The input box lists these with ids 1 and 2 in this order.
    arrays.set({"orbiphon 1a2b3c", "orbiphon 4d5e6f"});
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    auto editor = openEditor(*processor);
    auto& inputBox = Access::inputBox(*editor);
    auto& orderBox = Access::orderBox(*editor);
    auto& gainSlider = Access::gainSlider(*editor);
    drainMessages();

    // A user action and the whole processor state expected after it, so a change to one control is
    // shown not to disturb the other two.
    struct Choice {
        const char* what;
        std::function<void()> make;
        std::string input;
        int order;
        float gain;
    };
    // A choice made in the popup arrives as an asynchronous change; a slider drag as a
    // synchronous one.
    const Choice choices[] = {
        {"DAW", [&] { inputBox.setSelectedId(OrbPhonComboBox::dawItemId); }, "DAW", 5, 1.0f},
        {"second array", [&] { inputBox.setSelectedId(2); }, "orbiphon 4d5e6f", 5, 1.0f},
        {"raw", [&] { orderBox.setSelectedId(-1); }, "orbiphon 4d5e6f", -1, 1.0f},
        {"2nd order", [&] { orderBox.setSelectedId(2); }, "orbiphon 4d5e6f", 2, 1.0f},
        {"nothing selected", [&] { orderBox.setSelectedId(0); }, "orbiphon 4d5e6f", 2, 1.0f},
        {"-6 dB", [&] { gainSlider.setValue(-6.0, juce::sendNotificationSync); }, "orbiphon 4d5e6f", 2,
         std::pow(10.0f, -0.3f)},
        {"-30 dB", [&] { gainSlider.setValue(-40.0, juce::sendNotificationSync); }, "orbiphon 4d5e6f", 2,
         std::pow(10.0f, -1.5f)},
        {"first array", [&] { inputBox.setSelectedId(1); }, "orbiphon 1a2b3c", 2, std::pow(10.0f, -1.5f)},
        {"no input", [&] { inputBox.setSelectedId(0); }, "none", 2, std::pow(10.0f, -1.5f)},
        {"double-click back to 0 dB",
         [&] { gainSlider.mouseDoubleClick(mouseEventAtCentre(gainSlider, juce::ModifierKeys::leftButtonModifier, 2)); },
         "none", 2, 1.0f},
    };
    // The choices build on each other; "−30 dB" sets −40, which the slider clamps to its −30
    // minimum, and id 0 on the order box leaves the order at 2.
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.what);
        choice.make();
        drainMessages();
        EXPECT_EQ(processor->getInput(), choice.input);
        EXPECT_EQ(processor->getOrder(), choice.order);
        EXPECT_FLOAT_EQ(processor->getGain(), choice.gain);
    }
    // After "no input" the box has no selected item and shows "none".
    EXPECT_EQ(inputBox.getSelectedId(), 0);
    EXPECT_EQ(shownText(inputBox), "none");
}

TEST_F(EditorWindow, ARestoredSelectionIsNotUndoneByTheWindowShowingTheOldOne)
{
    arrays.set({"orbiphon 1a2b3c"});
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    auto editor = openEditor(*processor);
    drainMessages();
    // Host changes (a state being restored), each landing just after the window has shown
    // the one before: a change notification of that showing, still queued, must not hand the
    // older value back to the processor.
    const std::function<void()> changes[] = {
        [&] { processor->setInput("DAW"); },
        [&] { processor->setInput("orbiphon 1a2b3c"); },
        [&] { processor->setGain(0.0f); },
        [&] { processor->setGain(0.5f); },
        [&] { processor->setOrder(3); },
        [&] { processor->setOrder(1); },
        [&] { processor->setInput("orbiphon gone"); },
        [&] { processor->setInput("none"); },
    };
    // Exactly one queued message runs between changes, so the window's showing of one change is
    // still pending when the next lands.
    for (const auto& change : changes) {
        change();
        juce::dispatchNextMessageOnSystemQueue(true);
    }
    drainMessages();
    EXPECT_EQ(processor->getInput(), "none");
    // The last values set win: 0.5 is −6.02 dB, shown as −6.0.
    EXPECT_EQ(processor->getGain(), 0.5f);
    EXPECT_EQ(processor->getOrder(), 1);
    EXPECT_EQ(shownText(Access::inputBox(*editor)), "none");
    EXPECT_EQ(Access::orderBox(*editor).getText(), "1st order");
    EXPECT_EQ(Access::gainSlider(*editor).getValue(), -6.0);
}

TEST_F(EditorWindow, KeepsItsLookWhenAnotherInstancesEditorCloses)
{
    auto first = makeProcessor(busesOf(89, 89), arrays);
    auto second = makeProcessor(busesOf(89, 89), arrays);
    auto firstEditor = openEditor(*first);
    {
        // The second window is destroyed at the end of this scope while the first stays open.
        auto secondEditor = openEditor(*second);
    }
    // The process-wide default is the framework's own again...
    EXPECT_EQ(dynamic_cast<OrbLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    // ...while the open window and its input popup still draw with the plug-in's look.
    const auto image = snapshot(*firstEditor);
    EXPECT_TRUE(near(image.getPixelAt(3, 3), windowGrey));
    // A point inside the first row's input box, drawn light grey by the plug-in's look.
    EXPECT_TRUE(near(image.getPixelAt(115, 85), lightGrey));
    EXPECT_NE(dynamic_cast<OrbLookAndFeel*>(&Access::inputBox(*firstEditor).getLookAndFeel()), nullptr);
    EXPECT_NE(dynamic_cast<OrbLookAndFeel*>(&Access::gainSlider(*firstEditor).getLookAndFeel()), nullptr);
}

}  // namespace
}  // namespace tavrin::test
