#include "tcp/ConList.h"

#include "platform/PackedTime.h"
#include "tcp/ConItem.h"

TConList::TConList() = default;

TConList::~TConList()
{
    DestroyAll();
}

void TConList::DoFileName(std::string& path, const std::string& host, int64_t size)
{
    if (OnFileName)
        OnFileName(path, host, size);
}

void TConList::DoLog(const std::string& text, int32_t level)
{
    if (OnLog)
        OnLog(text, level);
}

void TConList::DoError(const std::string& text)
{
    if (OnError)
        OnError(text);
}

void TConList::DoStatus(int32_t panel, const std::string& text)
{
    if (OnStatus)
        OnStatus(panel, text);
}

void TConList::DoFileSaved(const TSavedFile& file)
{
    if (OnFileSaved)
        OnFileSaved(file);
}

int32_t TConList::Now() const
{
    return Clock ? Clock() : PackedLocalTime();
}

void TConList::Add(std::unique_ptr<TConItem> item)
{
    ++ConnectionsOpened;
    FItems.push_back(std::move(item));
}

void TConList::Delete(int32_t index)
{
    // The connection's destructor may fire events; it runs while it is still in the table.
    FItems[static_cast<size_t>(index)].reset();
    FItems.erase(FItems.begin() + index);
}

bool TConList::FindPartial(const std::string& host, const std::string& path, int64_t rangeStart,
                           std::unique_ptr<Tbuf>& body)
{
    for (auto& item : FItems) {
        if (!item || item->FHTTP->FPath != path || item->FHTTP->FHost != host)
            continue;
        if (item->FBody.get() == body.get())
            continue;
        if (static_cast<int64_t>(item->FBody->Len) < rangeStart)
            continue;
        item->FBody.swap(body);
        return true;
    }
    return false;
}

void TConList::DestroyAll()
{
    while (!FItems.empty())
        Delete(0);
}
