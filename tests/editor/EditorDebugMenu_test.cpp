// The debug menu in the real editor on the real processor: its trigger on the logo, the items'
// actions on the processor's current chain, the refresh a rebuild posts, and the windows'
// lifetime bound to the editor's.
#include "editor/EditorComponent.h"

#include "MessageLoop.h"
#include "TestDisplay.h"
#include "editor/DebugMenu.h"
#include "editor/GraphDump.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotCPU.h"
#include "editor/PlotIRmag.h"
#include "editor/plotSync.h"
#include "array/Zuro.h"
#include "graph/buffertracker.h"
#include "plugin/ProcessorFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin {

class EditorTestAccess {
public:
    static juce::Drawable* logo(EditorComponent& editor) { return editor.logo.get(); }
    static void choose(EditorComponent& editor, int item) { editor.onDebugMenuResult(item); }
    static ComponentWindow* window(EditorComponent& editor, PlotKind kind)
    {
        const std::unique_ptr<ComponentWindow>* slots[] = {&editor.syncWindow,   &editor.bufferWindow,
                                                           &editor.distWindow,   &editor.matrixWindow,
                                                           &editor.irMagWindow,  &editor.cpuWindow};
        return slots[static_cast<std::size_t>(kind)]->get();
    }
    static PlotWindows& plots(EditorComponent& editor) { return editor.plots(); }
};

namespace test {
namespace {

using Access = EditorTestAccess;

class EditorDebugMenu : public testing::Test {
protected:
    static void SetUpTestSuite() { prepareTestDisplay(); }

    void SetUp() override
    {
        processor.setInput("DAW");
        processor.setOrder(5);
        prepare(processor, 48000.0, 256);
        // As a host opens it: the processor's posted refreshes reach its active editor.
        editor.reset(dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded()));
        ASSERT_NE(editor, nullptr);
        editor->setVisible(true);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        world.runPosted();
    }
    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        runMessagesFor(std::chrono::milliseconds(20));
    }

    juce::MouseEvent press(juce::ModifierKeys modifiers, juce::Point<int> at, int clicks = 1)
    {
        const auto now = juce::Time::getCurrentTime();
        return {juce::Desktop::getInstance().getMainMouseSource(),
                at.toFloat(),
                modifiers,
                juce::MouseInputSource::defaultPressure,
                0.0f,
                0.0f,
                0.0f,
                0.0f,
                editor.get(),
                editor.get(),
                now,
                at.toFloat(),
                now,
                clicks,
                false};
    }
    // Picks the menu's `item` (1-based) with the keyboard, as a user can, in the newest
    // desktop window (the menu, which shows at once). False when no menu is up.
    static bool chooseInOpenMenu(int item)
    {
        auto& desktop = juce::Desktop::getInstance();
        if (desktop.getNumComponents() == 0) return false;
        juce::Component* menu = desktop.getComponent(desktop.getNumComponents() - 1);
        if (menu == nullptr || menu->getName() != "menu") return false;
        for (int i = 0; i < item; ++i) menu->keyPressed(juce::KeyPress(juce::KeyPress::downKey));
        return menu->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    }
    ComponentWindow* window(PlotKind kind) { return Access::window(*editor, kind); }
    static juce::Component* popupWindow()
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* c = desktop.getComponent(i); c->getName() == "menu") return c;
        return nullptr;
    }
    juce::Component* content(PlotKind kind) { return window(kind)->getContentComponent(); }

    juce::ScopedJuceInitialiser_GUI framework;
    World world{{arrayName}};
    ZuroProcessor processor{world.environment()};
    std::unique_ptr<EditorComponent> editor;
};

TEST_F(EditorDebugMenu, AnAltOrShiftRightClickOnTheLogoOpensTheMenuAndNothingElseDoes)
{
    using M = juce::ModifierKeys;
    juce::Drawable* logo = Access::logo(*editor);
    ASSERT_NE(logo, nullptr);
    bool logoTakesClicks = true, childrenTakeClicks = true;
    logo->getInterceptsMouseClicks(logoTakesClicks, childrenTakeClicks);
    EXPECT_FALSE(logoTakesClicks) << "the editor receives the clicks on the logo";
    const auto inside = logo->getBounds().getCentre();
    const auto outside = logo->getBounds().getBottomRight() + juce::Point<int>(5, 5);
    struct Case {
        const char* what;
        int modifiers;
        juce::Point<int> at;
        int clicks;
        bool opens;
    };
    const Case cases[] = {
        {"alt + right on the logo", M::altModifier | M::rightButtonModifier, inside, 1, true},
        {"shift + right on the logo", M::shiftModifier | M::rightButtonModifier, inside, 1, true},
        {"right without alt", M::rightButtonModifier, inside, 1, false},
        {"alt + right outside the logo", M::altModifier | M::rightButtonModifier, outside, 1, false},
        {"second press of a double click", M::altModifier | M::rightButtonModifier, inside, 2, false},
    };
    for (const Case& c : cases) {
        editor->mouseDown(press(M(c.modifiers), c.at, c.clicks));
        // Dismissing answers whether a menu was up; its callback then gets 0, which changes nothing.
        EXPECT_EQ(juce::PopupMenu::dismissAllActiveMenus(), c.opens) << c.what;
        runMessagesFor(std::chrono::milliseconds(10));
    }
    for (std::size_t k = 0; k < plotKindCount; ++k) EXPECT_EQ(window(static_cast<PlotKind>(k)), nullptr);

    // Choosing an item of the menu the click opened carries out its action.
    editor->mouseDown(press(M(M::altModifier | M::rightButtonModifier), inside));
    ASSERT_TRUE(chooseInOpenMenu(plotCPUItem));
    ASSERT_TRUE(runMessagesUntil([&] { return window(PlotKind::cpu) != nullptr; }));
    EXPECT_EQ(window(PlotKind::cpu)->getName(), "CPU");
}

TEST_F(EditorDebugMenu, TheItemsOpenPlotsOnTheProcessorsChainAndARebuildRenewsThem)
{
    for (int item = plotSyncItem; item <= plotCPUItem; ++item) Access::choose(*editor, item);
    // Host-fed order 5: no tracker, an array state; the CPU plot always.
    EXPECT_EQ(content(PlotKind::sync), nullptr);
    EXPECT_EQ(content(PlotKind::dist), nullptr);
    EXPECT_NE(dynamic_cast<Plot3Mtrix*>(content(PlotKind::matrix)), nullptr);
    EXPECT_NE(dynamic_cast<PlotIRmag*>(content(PlotKind::irMag)), nullptr);
    EXPECT_NE(dynamic_cast<PlotCPU*>(content(PlotKind::cpu)), nullptr);

    // A rebuild (raw output) posts the refresh: the matrix windows empty, still open.
    processor.setOrder(-1);
    EXPECT_NE(content(PlotKind::matrix), nullptr) << "not before the posted refresh runs";
    world.runPosted();
    ASSERT_NE(window(PlotKind::matrix), nullptr);
    EXPECT_EQ(content(PlotKind::matrix), nullptr);
    EXPECT_EQ(content(PlotKind::irMag), nullptr);

    // The array's own input: a device-fed chain with a buffer tracker.
    processor.setInput(arrayName);
    world.runPosted();
    EXPECT_NE(dynamic_cast<PlotSync*>(content(PlotKind::sync)), nullptr);
    EXPECT_NE(dynamic_cast<PlotBufferFill*>(content(PlotKind::buffer)), nullptr);
    EXPECT_NE(dynamic_cast<PlotDist*>(content(PlotKind::dist)), nullptr);
    auto* tracker = ZuroProcessorTestAccess::chain(processor)->getBufferTracker();
    ASSERT_NE(tracker, nullptr);
    for (int i = 0; i < 3; ++i) Access::choose(*editor, dropInputItem);
    Access::choose(*editor, dropOutputItem);
    EXPECT_EQ(tracker->dropInput.load(), 3);
    EXPECT_EQ(tracker->dropOutput.load(), 1);
}

TEST_F(EditorDebugMenu, TheMatrixPlotsFollowTheArrayStateOfEveryPreparation)
{
    Access::choose(*editor, plotMatrixItem);
    Access::choose(*editor, plotIRmagItem);
    std::weak_ptr<Zuro> replaced = ZuroProcessorTestAccess::chain(processor)->getZuro();
    ASSERT_FALSE(replaced.expired());

    // The host stops and starts again at the same rate and block size (a Standalone's device
    // restarting): the chain stays, its array processor makes a new state.
    processor.releaseResources();
    prepare(processor, 48000.0, 256);
    const std::shared_ptr<Zuro> current = ZuroProcessorTestAccess::chain(processor)->getZuro();
    ASSERT_NE(current, replaced.lock());
    // Something only the new state holds: element (r, 1) of the first band with a row r of
    // weight w > 0 set to 0.5; the matrix plot shows it as 0.5 w once it draws that state.
    const auto& weights = current->noiseWeights.view;
    std::size_t band = 0, row = 0;
    while (band < weights.dim[0] && !(weights(band, row) > 0.0f))
        if (++row == weights.dim[1]) row = 0, ++band;
    ASSERT_LT(band, weights.dim[0]);
    const float weight = weights(band, row);
    {
        const std::lock_guard lock(current->mutex);
        current->binMatrices.view(band, row, 1) = 0.5f;
    }

    const auto shows = [&] {
        world.runPosted();
        auto* matrix = dynamic_cast<Plot3Mtrix*>(content(PlotKind::matrix));
        if (!replaced.expired() || matrix == nullptr || dynamic_cast<PlotIRmag*>(content(PlotKind::irMag)) == nullptr)
            return false;
        matrix->bandSlider.setValue(static_cast<double>(band), juce::dontSendNotification);
        matrix->updateMatrix();
        return matrix->matrixPlot.matrix(row, 1) == 0.5f * weight;
    };
    EXPECT_TRUE(runMessagesUntil(shows)) << "the plots still draw the replaced state";
}

TEST_F(EditorDebugMenu, SaveGraphWritesTheProcessorsGraph)
{
    const auto path = std::filesystem::temp_directory_path() / ("orbiphon-editor-graph-" + std::to_string(::getpid()));
    Access::plots(*editor).graphPath = path.string();
    Access::choose(*editor, saveGraphItem);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("tavrin::PluginRawInputZuro2"), std::string::npos);
    EXPECT_NE(text.str().find("tavrin::AudioSink"), std::string::npos);
    EXPECT_EQ(text.str().rfind("}\n"), text.str().size() - 2);
    std::filesystem::remove(path);
}

TEST_F(EditorDebugMenu, ClosingTheEditorClosesItsWindowsAndALateMenuAnswerIsIgnored)
{
    for (int item = plotSyncItem; item <= plotCPUItem; ++item) Access::choose(*editor, item);
    std::vector<juce::Component::SafePointer<juce::Component>> windows;
    for (std::size_t k = 0; k < plotKindCount; ++k) windows.emplace_back(window(static_cast<PlotKind>(k)));

    editor->showDebugMenu(Access::logo(*editor)->getBounds().getCentre());
    editor.reset();
    for (const auto& w : windows) EXPECT_EQ(w, nullptr);
    // The menu outlived the editor: an item chosen now reaches no one (ASan would see the
    // handler touch the destroyed editor).
    ASSERT_TRUE(chooseInOpenMenu(plotSyncItem));
    runMessagesFor(std::chrono::milliseconds(50));
}


TEST_F(EditorDebugMenu, TheMenuShowsAtTheLogoInThePopupFontsHeight)
{
    juce::Drawable* logo = Access::logo(*editor);
    editor->showDebugMenu(logo->getBounds().getCentre());
    juce::Component* menu = popupWindow();
    ASSERT_NE(menu, nullptr);
    // On screen the menu is as tall as nine items of the look's ideal height for the popup font
    // (15), plus its border: not scaled by the logo's drawing transform (2).
    int itemWidth = 0, itemHeight = 0;
    editor->getLookAndFeel().getIdealPopupMenuItemSize("Plot sync", false, -1, itemWidth, itemHeight);
    const auto* peer = menu->getPeer();
    ASSERT_NE(peer, nullptr);
    const auto onScreen = peer->getBounds().toFloat() * menu->getDesktopScaleFactor();
    EXPECT_GE(onScreen.getHeight(), 9.0f * static_cast<float>(itemHeight));
    EXPECT_LE(onScreen.getHeight(), 9.0f * static_cast<float>(itemHeight) + 16.0f);
    EXPECT_FLOAT_EQ(menu->getDesktopScaleFactor(), editor->getDesktopScaleFactor());
    // Below or beside the logo, touching it.
    const auto logoOnScreen = editor->localAreaToGlobal(logo->getBounds());
    EXPECT_TRUE(menu->getScreenBounds().expanded(2).intersects(logoOnScreen))
        << menu->getScreenBounds().toString() << " " << logoOnScreen.toString();
    juce::PopupMenu::dismissAllActiveMenus();
}

TEST_F(EditorDebugMenu, TheMenuAndThePlotWindowsKeepTheEditorsLookWhenTheDefaultChanges)
{
    Access::choose(*editor, plotCPUItem);
    editor->showDebugMenu(Access::logo(*editor)->getBounds().getCentre());
    // Another instance's editor closing resets the process-wide default.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);

    ComponentWindow* cpu = window(PlotKind::cpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(&cpu->getLookAndFeel(), &editor->getLookAndFeel());
    auto& desktop = juce::Desktop::getInstance();
    juce::Component* menu = desktop.getComponent(desktop.getNumComponents() - 1);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->getName(), "menu");
    EXPECT_EQ(&menu->getLookAndFeel(), &editor->getLookAndFeel());
    juce::PopupMenu::dismissAllActiveMenus();
}

}  // namespace
}  // namespace test
}  // namespace tavrin
