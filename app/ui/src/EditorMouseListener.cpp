#include "EditorMouseListener.h"

namespace {

// The listener is a private member of juce::TextEditor. An explicit
// instantiation may name it (access is not checked there), and the friend
// function it defines hands the member pointer out; the compiler still
// checks that the member exists and what it is.
struct ListenerMember {
  friend auto listenerMember(ListenerMember);
};

template <auto Member>
struct ExposeListenerMember {
  friend auto listenerMember(ListenerMember) { return Member; }
};

template struct ExposeListenerMember<&juce::TextEditor::globalMouseListener>;

}  // namespace

void withdrawGlobalMouseListener(juce::TextEditor &editor) {
  const auto &listener = editor.*listenerMember(ListenerMember{});
  // The listener derives from juce::MouseListener privately; the cast
  // notation converts to that base all the same.
  juce::Desktop::getInstance().removeGlobalMouseListener((juce::MouseListener *)&listener);
}
