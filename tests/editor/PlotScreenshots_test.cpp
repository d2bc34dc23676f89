// Pictures of the debug menu and the six plot windows on a live device chain, for a person to
// look at. Run by hand with a JACK server and the array simulator running, and a display:
//   ORBIPHON_ARRAY="orbiphon 0a1b2c" ORBIPHON_SHOTS=/tmp/shots
//   build/release/tests/editor/editor_PlotScreenshots_test --gtest_also_run_disabled_tests
// The menu picture is of the whole screen (ImageMagick's import); each plot is drawn into a
// PNG of its own.
#include "editor/EditorComponent.h"

#include "MessageLoop.h"
#include "TestDisplay.h"
#include "editor/DebugMenu.h"
#include "editor/Plot3Mtrix.h"
#include "input/AudioDevice.h"
#include "plugin/ZuroProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <thread>

namespace tavrin {

class ZuroProcessorTestAccess {
public:
    // Links and starts `device` as the processor's device supervision would.
    static bool linkAndStart(ZuroProcessor& processor, DeviceInput& device)
    {
        {
            const std::lock_guard lock(processor.graphMutex);
            if (processor.chain == nullptr) return false;
            device.link(processor.chain->in);
        }
        return device.start();
    }
    static void unlink(ZuroProcessor& processor, DeviceInput& device)
    {
        const std::lock_guard lock(processor.graphMutex);
        while (!device.links.empty()) device.unlink(*device.links.front());
    }
};

class EditorTestAccess {
public:
    static void choose(EditorComponent& editor, int item) { editor.onDebugMenuResult(item); }
    static juce::Drawable* logo(EditorComponent& editor) { return editor.logo.get(); }
    static ComponentWindow* window(EditorComponent& editor, int item)
    {
        const std::unique_ptr<ComponentWindow>* slots[] = {&editor.syncWindow,  &editor.bufferWindow,
                                                           &editor.distWindow,  &editor.matrixWindow,
                                                           &editor.irMagWindow, &editor.cpuWindow};
        return slots[item - 1]->get();
    }
};

namespace test {
namespace {

// Gives the display's input focus to a window of ours: with no window manager nobody else does,
// and a menu closes at once while no window of the process has the focus.
void focusWindow(juce::Component& window)
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || window.getPeer() == nullptr) return;
    using OpenDisplay = void* (*) (const char*);
    using SetInputFocus = int (*)(void*, unsigned long, int, unsigned long);
    using Flush = int (*)(void*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    const auto focus = reinterpret_cast<SetInputFocus>(::dlsym(x11, "XSetInputFocus"));
    const auto flush = reinterpret_cast<Flush>(::dlsym(x11, "XFlush"));
    const auto close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    if (open && focus && flush && close)
        if (void* display = open(nullptr)) {
            constexpr int revertToParent = 2;
            focus(display, reinterpret_cast<unsigned long>(window.getPeer()->getNativeHandle()), revertToParent, 0);
            flush(display);
            close(display);
        }
}

// Moves the display's pointer to a screen position (Xvfb has no pointer of its own that a
// test could move): the menu stays up while the pointer is near it, as after a real click.
void warpPointer(juce::Point<int> screen)
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return;
    using OpenDisplay = void* (*) (const char*);
    using WarpPointer = int (*)(void*, unsigned long, unsigned long, int, int, unsigned, unsigned, int, int);
    using DefaultRoot = unsigned long (*)(void*);
    using Flush = int (*)(void*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    const auto warp = reinterpret_cast<WarpPointer>(::dlsym(x11, "XWarpPointer"));
    const auto root = reinterpret_cast<DefaultRoot>(::dlsym(x11, "XDefaultRootWindow"));
    const auto flush = reinterpret_cast<Flush>(::dlsym(x11, "XFlush"));
    const auto close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    if (open && warp && root && flush && close)
        if (void* display = open(nullptr)) {
            warp(display, 0, root(display), 0, 0, 0, 0, screen.x, screen.y);
            flush(display);
            close(display);
        }
}

TEST(PlotScreenshots, DISABLED_TheMenuAndEveryPlotWindowOnALiveDeviceChain)
{
    const char* arrayName = std::getenv("ORBIPHON_ARRAY");
    const char* shots = std::getenv("ORBIPHON_SHOTS");
    ASSERT_TRUE(arrayName != nullptr && shots != nullptr) << "set ORBIPHON_ARRAY and ORBIPHON_SHOTS";
    const juce::File folder(shots);
    ASSERT_TRUE(folder.createDirectory());
    prepareTestDisplay();
    juce::ScopedJuceInitialiser_GUI framework;

    auto environment = ZuroProcessor::productionEnvironment();
    environment.postToMessageThread = [](std::function<void()> call) { juce::MessageManager::callAsync(std::move(call)); };
    ZuroProcessor processor(std::move(environment));
    processor.setInput(arrayName);
    processor.setOrder(5);
    processor.setRateAndBufferSizeDetails(48000.0, 256);
    processor.prepareToPlay(48000.0, 256);
    ASSERT_EQ(processor.getInput(), arrayName);

    auto device = std::make_unique<AudioDevice>(arrayName);
    ASSERT_TRUE(ZuroProcessorTestAccess::linkAndStart(processor, *device));

    // The host's audio thread, in real time.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(89, 256);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            next += std::chrono::microseconds(5333);
            processor.processBlock(buffer, midi);
            std::this_thread::sleep_until(next);
        }
    });

    std::unique_ptr<EditorComponent> editor(dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded()));
    ASSERT_NE(editor, nullptr);
    editor->setTopLeftPosition(40, 40);
    editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible(true);
    runMessagesFor(std::chrono::seconds(3));  // the tracker settles

    // The menu, opened by the alt + right-click on the logo.
    const auto logoCentre = EditorTestAccess::logo(*editor)->getBounds().getCentre().toFloat();
    warpPointer(editor->localPointToGlobal(logoCentre.toInt()));
    focusWindow(*editor);
    runMessagesFor(std::chrono::milliseconds(100));
    runMessagesFor(std::chrono::milliseconds(100));
    const auto now = juce::Time::getCurrentTime();
    editor->mouseDown({juce::Desktop::getInstance().getMainMouseSource(), logoCentre,
                       juce::ModifierKeys(juce::ModifierKeys::altModifier | juce::ModifierKeys::rightButtonModifier),
                       1.0f, 0.0f, 0.0f, 0.0f, 0.0f, editor.get(), editor.get(), now, logoCentre, now, 1, false});
    runMessagesFor(std::chrono::milliseconds(300));
    // The display's own picture: the menu is a window of its own.
    const auto menuShot = folder.getChildFile("menu.png").getFullPathName();
    EXPECT_EQ(std::system(("import -window root '" + menuShot + "'").toRawUTF8()), 0);
    juce::PopupMenu::dismissAllActiveMenus();

    for (int item = plotSyncItem; item <= plotCPUItem; ++item) EditorTestAccess::choose(*editor, item);
    runMessagesFor(std::chrono::seconds(4));
    // The matrix of the band with the most to show (low bands may hold no re-estimation).
    if (auto* matrix = dynamic_cast<Plot3Mtrix*>(EditorTestAccess::window(*editor, plotMatrixItem)->getContentComponent())) {
        double best = 0.0, bestBand = 0.0;
        for (double band = 0.0; band <= matrix->bandSlider.getMaximum(); band += 1.0) {
            matrix->bandSlider.setValue(band, juce::sendNotificationSync);
            matrix->updateMatrix();
            double energy = 0.0;
            const auto& values = matrix->matrixPlot.matrix;
            for (std::size_t r = 0; r < values.dim[0]; ++r)
                for (std::size_t c = 0; c < values.dim[1]; ++c) energy += std::abs(values(r, c));
            if (energy > best) best = energy, bestBand = band;
        }
        matrix->bandSlider.setValue(bestBand, juce::sendNotificationSync);
        runMessagesFor(std::chrono::milliseconds(200));
    }
    const char* files[] = {"sync.png", "buffer.png", "dist.png", "matrix.png", "irmag.png", "cpu.png"};
    for (int item = plotSyncItem; item <= plotCPUItem; ++item) {
        ComponentWindow* window = EditorTestAccess::window(*editor, item);
        ASSERT_NE(window, nullptr);
        ASSERT_NE(window->getContentComponent(), nullptr) << files[item - 1];
        juce::Component* plot = window->getContentComponent();
        const juce::Image image = plot->createComponentSnapshot(plot->getLocalBounds());
        juce::FileOutputStream out(folder.getChildFile(files[item - 1]));
        out.setPosition(0);
        out.truncate();
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
    }

    editor.reset();
    stop = true;
    audio.join();
    ZuroProcessorTestAccess::unlink(processor, *device);
    device.reset();
}

}  // namespace
}  // namespace test
}  // namespace tavrin
