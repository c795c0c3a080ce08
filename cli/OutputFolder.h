#pragma once
// The folder a run saves into, made when it is missing. A run that cannot start leaves no
// trace: until the run is under way, the folders made for it go again with this object.
#include <string>
#include <vector>

class TOutputFolder {
public:
    // Makes dir and the folders above it that are missing, and checks that it can be
    // written. Raises std::runtime_error with dir and the reason.
    explicit TOutputFolder(const std::string& dir);
    TOutputFolder(const TOutputFolder&) = delete;
    TOutputFolder& operator=(const TOutputFolder&) = delete;
    // Unless kept: removes the folders it made, innermost first, as far as they are empty.
    ~TOutputFolder();

    // Every output of the run is open: what was made stays.
    void Keep();

private:
    std::vector<std::string> FMade; // the outermost first
    bool FKept = false;
};
