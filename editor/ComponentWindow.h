#pragma once
// A free-standing top-level window for one diagnostic plot, owned by one slot of the editor.
// Constructing it puts it into its slot (destroying the window the slot held before); its
// close button empties the slot, which destroys it. It owns its content component.
//
// Threads: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tavrin {

class ComponentWindow : public juce::DocumentWindow, public std::enable_shared_from_this<ComponentWindow> {
public:
    ComponentWindow(std::unique_ptr<ComponentWindow>& ownerSlot, const juce::String& title);
    ~ComponentWindow() override;

    void closeButtonPressed() override;

private:
    std::unique_ptr<ComponentWindow>& ownerSlot;
};

}  // namespace tavrin
