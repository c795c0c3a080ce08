#include "h2/Download.h"

TH2Download::TH2Download(TBodyStore& Store, const TExchange& Exchange) : FExchange(Exchange), FBody(Store) {}

void TH2Download::Respond(const TResponseHead& Response)
{
    FResponse = Response;
    FResponseSeen = true;
}

void TH2Download::Append(const uint8_t* Data, uint32_t Length)
{
    FBody.Append(Data, Length);
}

int64_t TH2Download::Remaining() const
{
    if (!FResponseSeen || FResponse.ContentLength < 0)
        return -1;
    return FResponse.ContentLength - static_cast<int64_t>(FBody.Length());
}

bool TH2Download::HasNoBody() const
{
    return FResponse.Status == 204 || FResponse.Status == 304 || FExchange.FMethod == "HEAD";
}

bool TH2Download::EndsShort() const
{
    return !FResponseSeen || (!HasNoBody() && Remaining() > 0);
}

void TH2Download::Finish(TResponseSaver& Saver)
{
    if (!FResponseSeen) {
        Saver.Abandon(FExchange, FResponse, false, -1, FBody);
        return;
    }
    if (!HasNoBody() && Remaining() > 0) {
        Saver.Abandon(FExchange, FResponse, true, Remaining(), FBody, "the stream ended before it");
        return;
    }
    Saver.Save(FExchange, FResponse, FBody);
}

void TH2Download::Abandon(TResponseSaver& Saver, const std::string& Why)
{
    Saver.Abandon(FExchange, FResponse, FResponseSeen, Remaining(), FBody, Why);
}
