#pragma once

// Folders the application itself made for the user (a clone, a new repository). The page
// adds them as workspaces the way it adds a folder chosen in the folder picker, so whoever
// keeps the record of confirmed folders listens here.

#include <functional>
#include <string>

namespace corvel::app {

using CreatedFolderHook = std::function<void(const std::string& path)>;

// Replaces the listener (an empty function removes it). Any thread.
void set_created_folder_hook(CreatedFolderHook hook);

// Tells the listener, if there is one, that `path` (canonical) was made by a command.
void note_created_folder(const std::string& path);

}  // namespace corvel::app
