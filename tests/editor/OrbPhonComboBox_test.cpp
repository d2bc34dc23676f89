// The input selector: which inputs it offers for a host's bus width and the attached arrays,
// which one it shows for the processor's input, and that opening it rescans the arrays.

#include "EditorRig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::test {
namespace {

using Access = EditorTestAccess;

class InputSelector : public testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI framework;
    FakeArrays arrays;
};

struct Item {
    int id;
    std::string text;
    bool enabled;
    bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& item)
{
    return out << item.id << " \"" << item.text << "\"" << (item.enabled ? "" : " disabled");
}

std::vector<Item> itemsOf(const juce::ComboBox& box)
{
    std::vector<Item> items;
    for (int i = 0; i < box.getNumItems(); ++i)
        items.push_back({box.getItemId(i), box.getItemText(i).toStdString(), box.isItemEnabled(box.getItemId(i))});
    return items;
}

TEST_F(InputSelector, OffersTheHostBusWhereTheProcessorTakesItAndShowsTheCurrentInput)
{
    const std::string a = "orbiphon 1a2b3c";
    const std::string b = "orbiphon 4d5e6f";
    const std::string accented = "orbiphon \xc3\xbc\xc3\x9f";  // UTF-8 survives the round trip
    const Item daw{1000, "DAW", true};
    const Item narrowDaw{1000, "DAW (bus too narrow)", false};
    struct Case {
        int inputs;
        int outputs;
        std::vector<std::string> attached;
        std::string input;  // set on the processor before the window opens
        std::vector<Item> items;
        int selectedId;
        std::string shown;
    };
    const Case cases[] = {
        {89, 89, {a, b}, b, {daw, {1, a, true}, {2, b, true}}, 2, b},
        {84, 84, {}, "DAW", {daw}, 1000, "DAW"},
        {83, 83, {a}, "DAW", {narrowDaw, {1, a, true}}, 0, "none"},
        {2, 2, {}, "DAW", {narrowDaw}, 1000, "DAW (bus too narrow)"},
        {2, 4, {}, "none", {narrowDaw}, 0, "none"},
        {64, 64, {a}, a, {narrowDaw, {1, a, true}}, 1, a},
        {0, 4, {}, "none", {}, 0, "none"},
        {89, 89, {}, "none", {daw}, 0, "none"},
        {89, 89, {a}, "orbiphon gone", {daw, {1, a, true}}, 0, "orbiphon gone"},
        {89, 89, {a, accented}, accented, {daw, {1, a, true}, {2, accented, true}}, 2, accented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs) + "/" + std::to_string(c.outputs) + " " + c.input);
        arrays.set(c.attached);
        auto processor = makeProcessor(busesOf(c.inputs, c.outputs), arrays);
        processor->setInput(c.input);
        auto editor = openEditor(*processor);
        drainMessages();
        const auto& box = Access::inputBox(*editor);
        EXPECT_EQ(itemsOf(box), c.items);
        EXPECT_EQ(box.getSelectedId(), c.selectedId);
        EXPECT_EQ(shownText(box).toStdString(), c.shown);
        // Showing it wrote nothing back.
        EXPECT_EQ(processor->getInput(), c.input == "DAW" && c.inputs < 84 && c.inputs != 2 ? "none" : c.input);
    }
}

TEST_F(InputSelector, FollowsTheProcessorsInputAcrossRefreshes)
{
    arrays.set({"orbiphon 1a2b3c"});
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    auto editor = openEditor(*processor);
    auto& box = Access::inputBox(*editor);
    // An array attached later is listed at the next refresh, and one that went stays shown.
    arrays.set({"orbiphon 1a2b3c", "orbiphon 4d5e6f"});
    processor->setInput("orbiphon 4d5e6f");
    drainMessages();
    EXPECT_EQ(box.getNumItems(), 3);
    EXPECT_EQ(box.getSelectedId(), 2);
    arrays.set({});
    processor->setInput("DAW");
    processor->setInput("orbiphon 4d5e6f");
    drainMessages();
    EXPECT_EQ(box.getNumItems(), 1);
    EXPECT_EQ(box.getSelectedId(), 0);
    EXPECT_EQ(box.getText(), "orbiphon 4d5e6f");
    EXPECT_EQ(processor->getInput(), "orbiphon 4d5e6f");
}

TEST_F(InputSelector, AClickInAPopupShownBeforeARefreshChoosesTheArrayItShowed)
{
    // Arrays A and B are listed, A is the input and the popup is open. A goes away and
    // supervision selects "none": the refresh rebuilds the list under the open popup, which
    // still answers with the ids it was shown with (the framework selects the clicked id).
    const std::string a = "orbiphon 1a2b3c";
    const std::string b = "orbiphon 4d5e6f";
    struct Case {
        std::string clicked;
        std::string expected;  // the processor's input afterwards
    };
    const Case cases[] = {{b, b}, {a, a}, {"DAW", "DAW"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("clicked " + c.clicked);
        arrays.set({a, b});
        auto processor = makeProcessor(busesOf(89, 89), arrays);
        processor->setInput(a);
        auto editor = openEditor(*processor);
        auto& box = Access::inputBox(*editor);
        box.showPopup();
        drainMessages();
        int shownId = 0;  // the id the open popup carries for the clicked item
        for (int i = 0; i < box.getNumItems(); ++i)
            if (box.getItemText(i).toStdString() == c.clicked) shownId = box.getItemId(i);
        ASSERT_NE(shownId, 0);

        arrays.set({b});
        processor->setInput("none");
        drainMessages();
        ASSERT_EQ(itemsOf(box), (std::vector<Item>{{1000, "DAW", true}, {box.getItemId(1), b, true}}));
        EXPECT_EQ(shownText(box), "none");

        juce::PopupMenu::dismissAllActiveMenus();
        box.setSelectedId(shownId);  // what the popup's answer does
        drainMessages();
        EXPECT_EQ(processor->getInput(), c.expected);
    }
}

TEST_F(InputSelector, OutsideTheWindowItDoesNothing)
{
    OrbPhonComboBox box;
    box.updateContents();
    EXPECT_EQ(box.getNumItems(), 0);
    EXPECT_TRUE(box.getTextWhenNothingSelected().isEmpty());
}

TEST_F(InputSelector, OpeningThePopupRescansTheArraysAndDrawsItInThePluginsLook)
{
    arrays.set({"orbiphon 1a2b3c"});
    auto processor = makeProcessor(busesOf(89, 89), arrays);
    auto editor = openEditor(*processor);
    editor->addToDesktop(0);
    editor->setVisible(true);
    // Another instance's window opened and closed: the process-wide look is the framework's.
    {
        auto other = makeProcessor(busesOf(89, 89), arrays);
        auto otherEditor = openEditor(*other);
    }
    drainMessages();
    auto& box = Access::inputBox(*editor);
    ASSERT_EQ(box.getNumItems(), 2);

    arrays.set({"orbiphon 1a2b3c", "orbiphon 4d5e6f"});
    click(box);
    ASSERT_TRUE(dispatchUntil([] { return popupWindow() != nullptr; }));
    EXPECT_TRUE(box.isPopupActive());
    EXPECT_EQ(itemsOf(box), (std::vector<Item>{{1000, "DAW", true}, {1, "orbiphon 1a2b3c", true},
                                                {2, "orbiphon 4d5e6f", true}}));
    EXPECT_EQ(box.getSelectedId(), 1);

    auto* popup = popupWindow();
    const auto image = snapshot(*popup);
    keepImage(image, "input_popup.png");
    const juce::Colour lightGrey{0xffd3d3d3};
    // Light grey behind three items of the plug-in's reduced height, black text.
    EXPECT_GT(countPixels(image, image.getBounds(), lightGrey), image.getWidth() * image.getHeight() / 2);
    EXPECT_GT(countPixels(image, image.getBounds(), juce::Colours::black, 60), 50);
    EXPECT_LT(image.getHeight(), 3 * 30);

    juce::PopupMenu::dismissAllActiveMenus();
    drainMessages();
    EXPECT_FALSE(box.isPopupActive());
    EXPECT_EQ(processor->getInput(), "orbiphon 1a2b3c");

    // The host closes the window while the popup is open: the popup goes with it.
    click(box);
    ASSERT_TRUE(dispatchUntil([] { return popupWindow() != nullptr; }));
    editor.reset();
    drainMessages();
    EXPECT_EQ(popupWindow(), nullptr);
    EXPECT_EQ(processor->getInput(), "orbiphon 1a2b3c");
}

}  // namespace
}  // namespace tavrin::test
