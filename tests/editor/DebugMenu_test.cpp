/*
 * Checks when the debug menu may open and what it holds. opensDebugMenu is a pure predicate over
 * modifier keys, click count, the logo rectangle and the click position, run here against a table
 * of cases; debugMenu builds the popup whose items are then walked in order.
 */
#include "editor/DebugMenu.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

TEST(DebugMenu, OpensOnASingleAltOrShiftRightClickInsideTheLogoOnly)
{
    using M = juce::ModifierKeys;
    const juce::Rectangle<int> logo(10, 20, 100, 50);  // x 10..109, y 20..69
    // One click to try and whether it must open the menu.
    struct Case {
        const char* what;
        int modifiers;
        int clicks;
        juce::Point<int> at;
        bool opens;
    };
    // Alt or shift with the right button opens the menu whatever else is held; juce::Rectangle
    // contains its left and top edges but not x = 110 or y = 70, and only the first click of a
    // press counts.
    const Case cases[] = {
        {"alt + right", M::altModifier | M::rightButtonModifier, 1, {50, 40}, true},
        {"shift + right", M::shiftModifier | M::rightButtonModifier, 1, {50, 40}, true},
        {"other modifiers do not matter", M::altModifier | M::ctrlModifier | M::rightButtonModifier, 1, {50, 40}, true},
        {"top-left corner is inside", M::altModifier | M::rightButtonModifier, 1, {10, 20}, true},
        {"right edge is outside", M::altModifier | M::rightButtonModifier, 1, {110, 40}, false},
        {"bottom edge is outside", M::altModifier | M::rightButtonModifier, 1, {50, 70}, false},
        {"left of the logo", M::altModifier | M::rightButtonModifier, 1, {9, 40}, false},
        {"right without alt", M::rightButtonModifier, 1, {50, 40}, false},
        {"ctrl + right", M::ctrlModifier | M::rightButtonModifier, 1, {50, 40}, false},
        {"alt + left", M::altModifier | M::leftButtonModifier, 1, {50, 40}, false},
        {"second press of a double click", M::altModifier | M::rightButtonModifier, 2, {50, 40}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(opensDebugMenu(M(c.modifiers), c.clicks, logo, c.at), c.opens) << c.what;
}

TEST(DebugMenu, HasNineEnabledItemsInTheirOrder)
{
    const char* texts[] = {"Plot sync",  "Plot buffer", "Plot dist",   "Plot mtx",  "Plot IRmag",
                           "Plot CPU",   "Drop input",  "Drop output", "Save graph"};
    const juce::PopupMenu menu = debugMenu();
    juce::PopupMenu::MenuItemIterator items(menu);
    // Items must carry ids 1 to 9 in the order of texts.
    int id = 0;
    while (items.next()) {
        const auto& item = items.getItem();
        // Stops before texts is read past its nine entries if the menu has more items.
        ASSERT_LT(id, 9);
        EXPECT_EQ(item.itemID, id + 1);
        EXPECT_EQ(item.text, texts[id]);
        EXPECT_TRUE(item.isEnabled);
        EXPECT_FALSE(item.isTicked);
        ++id;
    }
    EXPECT_EQ(id, 9);
}

}  // namespace
}  // namespace tavrin::test
