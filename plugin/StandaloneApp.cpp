// The Standalone application: the framework's plug-in window, except that
//  - the input starts unmuted. The framework mutes a standalone's input by default to avoid
//    feedback from a microphone near the speakers; orbiphon's input is the array (or its own
//    interface), so a muted input would only make the product look broken. Once the user mutes
//    it, that choice is saved and kept;
//  - the audio device is opened for every channel of the plug-in's buses (89 in, 89 out), not
//    only for its first bus (64), which the framework would take by default. The processor keeps
//    all its buses in the Standalone (ZuroProcessor::applyBusLayouts).

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "plugin/ZuroProcessor.h"

namespace tavrin {

class StandaloneApp final : public juce::JUCEApplication {
public:
    StandaloneApp()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        properties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        auto* settings = properties.getUserSettings();
        if (!settings->containsKey(muteKey)) {
            settings->setValue(muteKey, false);
            settings->saveIfNeeded();
        }
        window = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId), settings,
            false, juce::String(), nullptr, allBuses());
        window->setVisible(true);
    }

    void shutdown() override
    {
        window = nullptr;
        properties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (window != nullptr) window->pluginHolder->savePluginState();
        quit();
    }

private:
    // The channels of every bus the plug-in declares, both ways.
    static juce::Array<juce::StandalonePluginHolder::PluginInOuts> allBuses()
    {
        const auto buses = tavrin::ZuroProcessor::defaultBuses();
        int inputs = 0;
        int outputs = 0;
        for (const auto& bus : buses.inputLayouts) inputs += bus.defaultLayout.size();
        for (const auto& bus : buses.outputLayouts) outputs += bus.defaultLayout.size();
        return {{static_cast<short>(inputs), static_cast<short>(outputs)}};
    }

    // The framework's own settings key for the input mute.
    static constexpr const char* muteKey = "shouldMuteInput";

    juce::ApplicationProperties properties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
};

}  // namespace tavrin

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new tavrin::StandaloneApp(); }
