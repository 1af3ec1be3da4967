// The installer package's custom actions, the parts that need no installer
// session: the data handed from the immediate action to the deferred one,
// the "-i" arguments made of the package's properties, the password's
// protection on that way, and text for the installer's log.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Named texts in order, packed into one property value. Each text is written
// with its length, so no character in it can break the packing.
class ActionData {
public:
    void Add(const std::wstring& key, const std::wstring& value);
    std::wstring Pack() const;
    // False for a text that Pack did not make; out is then empty.
    static bool Unpack(const std::wstring& packed, ActionData& out);

    // The values of every item with that key, in order.
    std::vector<std::wstring> All(const std::wstring& key) const;
    bool Has(const std::wstring& key) const;
    // The first value of that key, or empty.
    std::wstring First(const std::wstring& key) const;
    // Overwrites every value before it is dropped (a password passes through).
    void Wipe();

private:
    std::vector<std::pair<std::wstring, std::wstring>> items_;
};

// What the package's properties say about the installation.
struct InstallInputs {
    std::wstring programPath;  // the installed Tandrelsvc.exe
    std::wstring prgPath;      // PRGPATH
    std::wstring wsPath;       // WSPATH
    std::wstring arguments;    // ARGUMENTS: extra arguments as on a command line
    std::wstring logonUser;    // LOGON_USER
};

// The command line of "Tandrelsvc.exe -i" for those inputs, program first,
// then the extra arguments split by the usual command-line rules, then each
// keyword whose property is set. The controller's folder is not among them:
// the actions fix it to the program's own folder (CMyService's
// fixedControllerDir), so that no argument can name another. The password
// is added by the deferred action only.
std::vector<std::wstring> InstallArguments(const InstallInputs& inputs);

// The password for its way through the installer's data, protected for this
// machine (any process here can read it back, no file or log shows it) and
// written as hex digits. False when the system refuses.
bool ProtectText(const std::wstring& text, std::wstring& protectedHex);
bool UnprotectText(const std::wstring& protectedHex, std::wstring& text);

// Text to stand as the template of an installer message: the installer
// would read brackets and braces in it as property references and groups.
std::wstring MsiLiteral(const std::wstring& text);

// Overwrites a text that held a secret before it is dropped.
void WipeText(std::wstring& text);
