#pragma once
// A processor with the bus width and attached arrays a test asks for, its editor, and ways to
// look inside the editor: its controls, a user's choices through them, the messages they post
// and what it draws.

#include "editor/EditorComponent.h"
#include "plugin/ZuroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace juce {
// The framework's Linux message queue step: dispatches one message, or returns false at once
// when none is pending.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

// Xlib's (its header's macros clash with the test framework's names).
extern "C" {
using XErrorHandlerFunction = int (*)(void* display, void* event);
XErrorHandlerFunction XSetErrorHandler(XErrorHandlerFunction handler);
}

namespace tavrin {

class EditorTestAccess {
public:
    static OrbPhonComboBox& inputBox(EditorComponent& e) { return e.inputBox; }
    static juce::ComboBox& orderBox(EditorComponent& e) { return e.orderBox; }
    static juce::Slider& gainSlider(EditorComponent& e) { return e.gainSlider; }
    static juce::Label& versionLabel(EditorComponent& e) { return e.versionLabel; }
    static juce::Label& titleLabel(EditorComponent& e) { return e.titleLabel; }
    static juce::Label& inputLabel(EditorComponent& e) { return e.inputLabel; }
    static juce::Drawable* logo(EditorComponent& e) { return e.logo.get(); }
    // As if the artwork could not be read.
    static void dropLogo(EditorComponent& e)
    {
        e.removeChildComponent(e.logo.get());
        e.logo.reset();
    }
};

namespace test {

// The attached arrays as a test sets them; the processor's environment lists them.
class FakeArrays {
public:
    void set(std::vector<std::string> newNames)
    {
        const std::lock_guard lock(mutex);
        names = std::move(newNames);
    }
    [[nodiscard]] std::vector<std::string> list() const
    {
        const std::lock_guard lock(mutex);
        return names;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> names;
};

using Buses = decltype(ZuroProcessor::Environment::buses);

// Host buses of `inputs` and `outputs` channels (one discrete bus each; none for 0).
inline Buses busesOf(int inputs, int outputs)
{
    Buses buses;
    if (inputs > 0) buses = buses.withInput("in", juce::AudioChannelSet::discreteChannels(inputs), true);
    if (outputs > 0) buses = buses.withOutput("out", juce::AudioChannelSet::discreteChannels(outputs), true);
    return buses;
}

inline std::unique_ptr<ZuroProcessor> makeProcessor(Buses buses, FakeArrays& arrays)
{
    auto environment = ZuroProcessor::productionEnvironment();
    environment.buses = std::move(buses);
    environment.listArrays = [&arrays] { return arrays.list(); };
    environment.openDevice = [](const std::string& name) -> std::unique_ptr<DeviceInput> {
        throw std::string("Unable to create device ") + name;
    };
    return std::make_unique<ZuroProcessor>(std::move(environment));
}

// [message thread] Handles every message posted so far, and those that handling posts.
inline void drainMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}

// Inside a plug-in the framework leaves X error handling to the host, and Xlib's default
// handler ends the process. The test is the host: it ignores them, as a host's handler does
// (a display without a window manager lacks atoms the framework names when it opens a window).
inline void handleXErrorsAsAHost()
{
    static const bool installed = [] {
        XSetErrorHandler([](void*, void*) { return 0; });
        return true;
    }();
    (void)installed;
}

// [message thread] Handles messages one at a time until `done` holds; false when it still does
// not after 10 s. An empty queue is waited on: on a loaded machine the X server's replies and
// events can come after the queue first runs dry. Stops as soon as `done` holds, before
// anything queued later (a popup's focus check, which closes it on a display where another
// program holds the focus) can run.
inline bool dispatchUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The open popup menu's window among the desktop's top-level windows, or null.
inline juce::Component* popupWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent(i); window->getName() == "menu") return window;
    return nullptr;
}

// The processor's editor as a host opens it: made through the processor and active on it.
inline std::unique_ptr<EditorComponent> openEditor(ZuroProcessor& processor)
{
    handleXErrorsAsAHost();
    return std::unique_ptr<EditorComponent>(dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded()));
}

// The text a combo box shows, its text for no selection included.
inline juce::String shownText(const juce::ComboBox& box)
{
    return box.getText().isEmpty() ? box.getTextWhenNothingSelected() : box.getText();
}

// A left-button mouse event at the middle of `component`, as the display would send it.
inline juce::MouseEvent mouseEventAtCentre(juce::Component& component, juce::ModifierKeys modifiers, int clicks)
{
    const auto centre = component.getLocalBounds().getCentre().toFloat();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), centre, modifiers, 1.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, &component, &component, now, centre, now, clicks, false);
}

// A left click on the middle of `component`.
inline void click(juce::Component& component)
{
    component.mouseDown(mouseEventAtCentre(component, juce::ModifierKeys::leftButtonModifier, 1));
    component.mouseUp(mouseEventAtCentre(component, {}, 1));
}

// What the component draws, children included.
inline juce::Image snapshot(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

// Writes `image` into the working directory for a look.
inline void keepImage(const juce::Image& image, const juce::String& fileName)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(fileName);
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk()) juce::PNGImageFormat().writeImageToStream(image, out);
}

inline bool near(juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// Pixels in `area` near `colour`.
inline int countPixels(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 8)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) count += near(image.getPixelAt(x, y), colour, tolerance) ? 1 : 0;
    return count;
}

}  // namespace test
}  // namespace tavrin
