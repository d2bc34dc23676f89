// The input selector against a JACK server: an array simulator client that appears while the
// window is open is listed, under its own name beside "DAW", as soon as the popup is opened.
// Skipped when no JACK server is reachable.

#include "../EditorRig.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <cstdio>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrin::test {
namespace {

using Access = EditorTestAccess;
using Clock = std::chrono::steady_clock;

bool jackServerReachable()
{
    jack_client_t* client = jack_client_open("selector-test-probe", JackNoStartServer, nullptr);
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

// The array simulator as a child process, stopped with the test.
class Simulator {
public:
    explicit Simulator(const std::string& name)
    {
        std::vector<std::string> args{ORBIPHON_ARRAYSIM_JACK, "--name", name, "--signal", "counter"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~Simulator()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    [[nodiscard]] bool running() const { return pid > 0; }

private:
    pid_t pid = -1;
};

bool listed(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> itemTexts(const juce::ComboBox& box)
{
    std::vector<std::string> texts;
    for (int i = 0; i < box.getNumItems(); ++i) texts.push_back(box.getItemText(i).toStdString());
    return texts;
}

TEST(InputSelectorOverJack, ThePopupListsAnArrayThatAppearedWhileTheWindowWasOpen)
{
    if (!jackServerReachable())
        GTEST_SKIP() << "no JACK server reachable (scripts/services.sh starts one; JACK_DEFAULT_SERVER names it)";
    juce::ScopedJuceInitialiser_GUI framework;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(getpid()) & 0xffffffu);
    const std::string name = std::string("orbiphon ") + digits;

    // The production environment: the arrays are what the device type finds on the server.
    auto environment = ZuroProcessor::productionEnvironment();
    environment.buses = busesOf(89, 89);
    ZuroProcessor processor(std::move(environment));
    auto editor = openEditor(processor);
    editor->addToDesktop(0);
    editor->setVisible(true);
    drainMessages();
    auto& box = Access::inputBox(*editor);
    EXPECT_FALSE(listed(itemTexts(box), name));

    Simulator simulator(name);
    ASSERT_TRUE(simulator.running());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!listed(processor.listArrays(), name)) {
        ASSERT_LT(Clock::now(), deadline) << name << " never appeared among the input devices";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string input = processor.getInput();
    click(box);
    ASSERT_TRUE(dispatchUntil([] { return popupWindow() != nullptr; }));
    EXPECT_TRUE(box.isPopupActive());
    // "DAW" first, then the arrays; another test's simulator may share the server.
    const auto texts = itemTexts(box);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "DAW");
    EXPECT_TRUE(listed(texts, name));
    EXPECT_EQ(processor.getInput(), input);
    juce::PopupMenu::dismissAllActiveMenus();
    drainMessages();
}

}  // namespace
}  // namespace tavrin::test
