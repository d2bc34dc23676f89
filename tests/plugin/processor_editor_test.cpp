// The processor's window and the refreshes it posts to it, with a running message loop.

#include "ProcessorFixture.h"
#include "editor/EditorComponent.h"
#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

void onMessageThread(std::function<void()> call)
{
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* context) -> void* {
            (*static_cast<std::function<void()>*>(context))();
            return nullptr;
        },
        &call);
}

TEST(ZuroProcessorEditor, TheWindowIsTheEditorComponentAndTheRefreshesReachItOnTheMessageThread)
{
    const harness::MessageThread messages;
    World world;
    auto environment = world.environment();
    environment.postToMessageThread = nullptr;  // the framework's own posting
    auto processor = std::make_unique<ZuroProcessor>(std::move(environment));

    EditorComponent* editor = nullptr;
    onMessageThread([&] { editor = dynamic_cast<EditorComponent*>(processor->createEditorIfNeeded()); });
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->getWidth(), 0);
    EXPECT_EQ(&editor->processor(), processor.get());

    // Each posts its refresh, the rebuilds their graph update, all served in order.
    processor->setInput("DAW");
    prepare(*processor, 48000.0, 256);
    processor->setOrder(2);
    processor->setGain(0.5f);
    processor->setInput(arrayName);
    onMessageThread([] {});

    onMessageThread([&] { delete editor; });
    EXPECT_EQ(processor->getActiveEditor(), nullptr);
    processor->setGain(0.25f);  // posted with no editor open
    processor.reset();
    onMessageThread([] {});
}

}  // namespace
}  // namespace tavrin::test
