#include "editor/DebugMenu.h"
#include "editor/EditorComponent.h"
#include "editor/PlotSource.h"

#include "plugin/ZuroProcessor.h"

namespace tavrin {

void EditorComponent::mouseDown(const juce::MouseEvent& e)
{
    const auto local = e.getEventRelativeTo(this);
    if (logo == nullptr || !opensDebugMenu(local.mods, local.getNumberOfClicks(), logo->getBounds(), local.getPosition()))
        return;
    showDebugMenu(local.getPosition());
}

void EditorComponent::showDebugMenu(juce::Point<int> position)
{
    // The menu is shown at the logo but scaled like the editor: the framework scales a menu by
    // its target component's transform, and the logo's is its artwork's drawing scale (2), which
    // would draw the menu at twice its font height.
    const auto area = logo != nullptr ? logo->getBounds() : juce::Rectangle<int>(position, position);
    const auto options = juce::PopupMenu::Options().withTargetComponent(this).withTargetScreenArea(localAreaToGlobal(area));
    // The menu can outlive the editor (the host closes it while the menu is up).
    // The menu and the windows carry the editor's look explicitly: the process-wide default is
    // reset when another instance's editor closes.
    auto menu = debugMenu();
    menu.setLookAndFeel(&lookAndFeel);
    menu.showMenuAsync(options, [editor = juce::Component::SafePointer<EditorComponent>(this)](int result) {
        if (editor != nullptr) editor->onDebugMenuResult(result);
    });
}

void EditorComponent::onDebugMenuResult(int itemId)
{
    switch (itemId) {
        case plotSyncItem: plots().open(PlotKind::sync); break;
        case plotBufferItem: plots().open(PlotKind::buffer); break;
        case plotDistItem: plots().open(PlotKind::dist); break;
        case plotMatrixItem: plots().open(PlotKind::matrix); break;
        case plotIRmagItem: plots().open(PlotKind::irMag); break;
        case plotCPUItem: plots().open(PlotKind::cpu); break;
        case dropInputItem: plots().dropInput(); break;
        case dropOutputItem: plots().dropOutput(); break;
        case saveGraphItem: plots().saveGraph(); break;
        default: break;  // dismissed
    }
}

void EditorComponent::updateGraph()
{
    // Called after every rebuild; cheap while no plot window is open.
    plots().update();
}

PlotWindows& EditorComponent::plots()
{
    if (plotWindows == nullptr) {
        plotWindows = std::make_unique<PlotWindows>(
            PlotWindows::Slots{&syncWindow, &bufferWindow, &distWindow, &matrixWindow, &irMagWindow, &cpuWindow},
            processorPlotSource(zuroProcessor));
        plotWindows->windowLook = &lookAndFeel;
    }
    return *plotWindows;
}

}  // namespace tavrin
