// The commands of the main window, its menus and their keys.
#include "MainComponent.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// One row of the command table: the texts shown for a command and its default shortcut. The
// modifiers have no effect when key is 0.
struct CommandText {
  const char *shortName;
  const char *description;
  const char *category;
  juce::juce_wchar key;  // 0: no default key
  int modifiers;
};

constexpr int shift = juce::ModifierKeys::shiftModifier;

// The row for a command is found by position, id 1 in the first row and id 11 in the last, so rows
// must stay in id order. The id is not checked here; callers test it with isCommand() first. A new
// command also needs the upper limit raised in isCommand() and getAllCommands().
const CommandText &commandText(juce::CommandID id) {
  static const CommandText table[] = {
      {"Refresh Devices", "Refresh the Kestov Audio devices", "Menu", 'r', shift},
      {"Save Settings to Device", "Save settings to device", "Menu", 's', shift},
      {"Reset Device to Default Settings", "Reset device to default settings", "Menu", 'p', shift},
      {"Update Device Firmware", "Update or reset device firmware", "Menu", 'd', shift},
      {"Interfaces", "Change network interfaces", "Menu", 'i', shift},
      {"Log", "Log", "Menu", 'l', shift},
      {"Quit", "Quit programs", "Menu", 'q', shift},
      {"Daved Controller", "Open Daved Controller", "Menu", 0, 0},
      {"About", "About this apps", "Menu", 0, 0},
      {"Manual", "Go to manual", "Menu", 0, 0},
      // The command modifier is Ctrl on this desktop, so Ctrl+Alt+S.
      {"Show Calibration", "Shows the microphone calibration screen", "Hidden", 's',
       juce::ModifierKeys::commandModifier | juce::ModifierKeys::altModifier},
  };
  return table[id - 1];
}

bool isCommand(juce::CommandID id) {
  return id >= 1 && id <= 11;
}

// Starts a program of our own, detached, without a shell. The intermediate
// child is reaped here; the program itself is adopted by init.
void startDetached(const juce::File &program) {
  // The path is converted before the fork, so the child has no string to build.
  const std::string path = program.getFullPathName().toStdString();
  // The child starts a session of its own, spawns the program and leaves at once, which is what
  // cuts the program loose from this process. If the fork fails, child is -1 and nothing is
  // started.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t grandchild = 0;
    char *const argv[] = {const_cast<char *>(path.c_str()), nullptr};
    ::_exit(::posix_spawn(&grandchild, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? 0 : 1);
  }
  if (child > 0) {
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, as the child would otherwise stay
    // behind as a zombie. The status is collected but not evaluated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

juce::StringArray MainComponent::getMenuBarNames() {
  return {"File", "Daved", "Help"};
}

juce::PopupMenu MainComponent::getMenuForIndex(int index, const juce::String &) {
  // The outer order must match getMenuBarNames(): File has commands 1 to 7, Daved has 8, Help has
  // 9 and 10. Command 11 is in no menu and is reached by its key. An index outside the list gives
  // an empty menu.
  static const std::vector<std::vector<juce::CommandID>> menus = {{1, 2, 3, 4, 5, 6, 7}, {8}, {9, 10}};
  juce::PopupMenu menu;
  if (index >= 0 && index < static_cast<int>(menus.size())) {
    for (auto id : menus[static_cast<size_t>(index)])
      menu.addCommandItem(&commandManager, id);
  }
  return menu;
}

// Nothing to do here: the items are command items, so the command manager carries a selection to
// perform().
void MainComponent::menuItemSelected(int, int) {}

juce::ApplicationCommandTarget *MainComponent::getNextCommandTarget() {
  return this;
}

void MainComponent::getAllCommands(juce::Array<juce::CommandID> &commands) {
  for (juce::CommandID id = 1; id <= 11; ++id)
    commands.add(id);
}

void MainComponent::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo &info) {
  // Keeps ids outside 1 to 11 away from commandText(), which would read beyond its table.
  if (!isCommand(id))
    return;
  const auto &text = commandText(id);
  info.setInfo(text.shortName, text.description, text.category, 0);
  if (text.key != 0)
    info.addDefaultKeypress(text.key, juce::ModifierKeys(text.modifiers));
}

// Hides the listed panels before showing the wanted one, so that two of them are not up together.
// The interface panel has its own switch, applied last: it must be false when that panel is the
// one to show, or it would be hidden again at once.
void MainComponent::showOnly(juce::Component &panel, std::initializer_list<juce::Component *> hideFirst,
                             bool hideInterfaces) {
  for (auto *other : hideFirst)
    other->setVisible(false);
  panel.setVisible(true);
  if (hideInterfaces)
    interfaceWindow.setVisible(false);
}

bool MainComponent::perform(const InvocationInfo &info) {
  switch (info.commandID) {
    case refreshDevicesCommand:
      // The flag is set before the worker is woken, so that the worker finds the request when it
      // looks.
      davedControl.refreshRequested = true;
      wake();
      break;
    case saveSettingsCommand:
      raise(saveStatePending);
      break;
    case resetSettingsCommand:
      raise(resetStatePending);
      break;
    case updateFirmwareCommand:
      showOnly(dfuWindow, {&infoWindow, &aboutWindow, &logWindow, &settingsWindow}, true);
      break;
    case interfacesCommand:
      showOnly(interfaceWindow, {&infoWindow, &aboutWindow, &logWindow, &settingsWindow, &dfuWindow}, false);
      break;
    case logCommand:
      showOnly(logWindow, {&infoWindow, &aboutWindow, &settingsWindow, &dfuWindow}, true);
      break;
    case quitCommand:
      // The worker is asked to stop before the application is asked to quit, so it can wind down
      // while the quit is under way and the destructor has less to wait for.
      requestWorkerExit();
      if (auto *app = juce::JUCEApplicationBase::getInstance(); app != nullptr)
        app->systemRequestedQuit();
      break;
    case davedControllerCommand: {
      const auto program = applicationsDirectory.getChildFile("bin/daved-controller");
      // If the program is not installed, the command does nothing but still counts as handled.
      if (program.existsAsFile())
        startDetached(program);
      break;
    }
    case aboutCommand:
      showOnly(aboutWindow, {&infoWindow, &logWindow, &settingsWindow, &dfuWindow}, true);
      break;
    case manualCommand:
      juce::URL(manualAddress).launchInDefaultBrowser();
      break;
    case showCalibrationCommand:
      // In calibration mode the command asks the device to leave it.
      if (currentDevice.dspMode != MicDSPMode::Calibration) {
        // The field takes the keys at once: typed while the window had
        // them, a capital letter of the code would be a command.
        calibrationCodeEditor.setVisible(true);
        // JUCE expects a component to be on screen when it grabs the focus, and being visible is
        // not enough if a parent is hidden.
        if (calibrationCodeEditor.isShowing())
          calibrationCodeEditor.grabKeyboardFocus();
      } else {
        updateCalibrationMode();
        hideCalibrationCodeEditor();
      }
      break;
    default:
      // False tells the command manager that this target did not handle the command.
      return false;
  }
  return true;
}
