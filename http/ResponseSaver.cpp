#include "http/ResponseSaver.h"

#include <algorithm>

#include "http/SavePath.h"

TResponseSaver::TResponseSaver(THttpRun& Run, const TEndpoints& Endpoints) : FRun(Run), FEndpoints(Endpoints)
{
}

int64_t TResponseSaver::BodyOffset(const TExchange& Exchange, const TResponseHead& Response)
{
    // A joined body holds the file from its first byte. Otherwise the server's word on
    // where its part lies counts before the client's request.
    if (Exchange.FJoined)
        return 0;
    if (Response.ContentRangeStart >= 0)
        return Response.ContentRangeStart;
    return Exchange.FRangeStart >= 0 ? Exchange.FRangeStart : -1;
}

TSavedFile TResponseSaver::Record(const TExchange& Exchange, const TResponseHead& Response) const
{
    TSavedFile record;
    record.Endpoints = FEndpoints;
    record.Host = Exchange.FHost;
    record.Path = Exchange.FPath;
    record.Method = Exchange.FMethod;
    record.Status = Response.Status;
    record.H2Stream = Exchange.FH2Stream;
    return record;
}

bool TResponseSaver::WantsDecodedCopy(const TResponseHead& Response, uint64_t Length) const
{
    return FRun.Bodies.Decode && Length > 0 && Response.Coding != TContentCoding::None && Response.Status != 206;
}

std::string TResponseSaver::AsItCameName(const TExchange& Exchange, const TResponseHead& Response, uint64_t Length)
{
    const std::string suffix = Length > 0 ? CodedFileSuffix(Response.Coding) : "";
    return RelativeFilePath(Exchange.FHost, Exchange.FPath, suffix);
}

bool TResponseSaver::EmptyBodyIsAFile(const TExchange& Exchange, const TResponseHead& Response)
{
    // These say by their status or method that no body comes; a range part with no bytes
    // has nothing to put in its file.
    const int32_t status = Response.Status;
    return status != 204 && status != 205 && status != 206 && status != 304 && Exchange.FMethod != "HEAD";
}

std::string TResponseSaver::NamingTarget(const TExchange& Exchange)
{
    return Exchange.FMethod.empty() || Exchange.FMethod == "GET" ? Exchange.FPath
                                                                 : Exchange.FMethod + " " + Exchange.FPath;
}

TSavedFile TResponseSaver::IncompleteRecord(const TExchange& Exchange, const TResponseHead& Response, bool Seen,
                                            int64_t Remaining, uint64_t Received) const
{
    TSavedFile lost = Record(Exchange, Response);
    lost.Len = Received;
    if (Seen && !Response.Chunked && Response.ContentLength > 0)
        lost.Announced = static_cast<int64_t>(Received) + std::max<int64_t>(Remaining, 0);
    if (Response.Status == 206)
        lost.Offset = std::max<int64_t>(BodyOffset(Exchange, Response), 0);
    if (!Seen)
        lost.Incomplete = "incomplete: no response";
    else if (lost.Announced >= 0)
        lost.Incomplete =
            "incomplete: " + std::to_string(Received) + " of " + std::to_string(lost.Announced) + " bytes received";
    else
        lost.Incomplete = "incomplete: " + std::to_string(Received) + " bytes received, the end never came";
    return lost;
}

std::unique_ptr<TPartFile> TResponseSaver::AbandonKeepingBody(const TExchange& Exchange, const TResponseHead& Response,
                                                              int64_t Remaining, TBodyWriter& Body)
{
    Body.Flush();
    FRun.Reports.DoFileSaved(IncompleteRecord(Exchange, Response, true, Remaining, Body.Length()));
    std::unique_ptr<TPartFile> part = Body.Release();
    Body.End();
    return part;
}

void TResponseSaver::Abandon(const TExchange& Exchange, const TResponseHead& Response, bool Seen, int64_t Remaining,
                             TBodyWriter& Body, const std::string& Why)
{
    Body.Flush();
    const uint64_t received = Body.Length();
    TSavedFile lost = IncompleteRecord(Exchange, Response, Seen, Remaining, received);
    if (!Why.empty())
        lost.Incomplete += ", " + Why;

    if (received > 0 && FRun.Bodies.KeepIncomplete) {
        std::string path = AsItCameName(Exchange, Response, received) + IncompleteSuffix;
        FRun.Reports.DoFileName(path, Exchange.FHost, static_cast<int64_t>(received), NamingTarget(Exchange));
        if (!path.empty()) {
            lost.FinalPath = path;
            FRun.Bodies.Save(Body.Release(), std::move(lost), false, 0);
            Body.End();
            return;
        }
    }
    FRun.Reports.DoFileSaved(lost);
    Body.End();
}

void TResponseSaver::NameUnknownRequest(const TExchange& Exchange, const TResponseHead& Response)
{
    if (Response.DroppedStatus()) {
        FRun.Reports.DoHttpStatus(Exchange.FPath, Exchange.FHost, Response.Status);
        return;
    }
    TSavedFile unknown = Record(Exchange, Response);
    if (!Response.Chunked && Response.ContentLength >= 0)
        unknown.Announced = Response.ContentLength;
    unknown.Incomplete = RequestUnknownText;
    FRun.Reports.DoFileSaved(unknown);
}

void TResponseSaver::NameDecodedCopy(const TExchange& Exchange, const TResponseHead& Response, uint64_t Length,
                                     TSavedFile& Saved)
{
    // The decoded name goes the same way as every saved name.
    std::string decoded = RelativeFilePath(Exchange.FHost, Exchange.FPath);
    FRun.Reports.DoFileName(decoded, Exchange.FHost, static_cast<int64_t>(Length), NamingTarget(Exchange));
    Saved.Encoding = ContentCodingName(Response.Coding);
    Saved.DecodedPath = decoded;
    if (decoded.empty())
        Saved.DecodeError = "no name for the decoded file";
}

void TResponseSaver::Save(const TExchange& Exchange, const TResponseHead& Response, TBodyWriter& Body)
{
    Body.Flush();
    const uint64_t length = Body.Length();
    // A response dropped for its status, or to a request not followed, saves nothing, not
    // even the empty file its framing would leave.
    if (!Exchange.FRequestSeen) {
        Body.End();
        return;
    }
    if (Exchange.FBodyGivenAway) {
        if (length > 0)
            FRun.Reports.DoLog("Body given to a resumed download, not saved: " + Exchange.FHost + Exchange.FPath,
                               LogLevelAnomaly);
        Body.End();
        return;
    }
    if (length == 0 && !EmptyBodyIsAFile(Exchange, Response)) {
        Body.End();
        return;
    }

    std::string path = AsItCameName(Exchange, Response, length);
    const bool decode = WantsDecodedCopy(Response, length);
    FRun.Reports.DoFileName(path, Exchange.FHost, static_cast<int64_t>(length), NamingTarget(Exchange));

    if (!path.empty()) {
        TSavedFile saved = Record(Exchange, Response);
        saved.FinalPath = path;
        if (decode)
            NameDecodedCopy(Exchange, Response, length, saved);
        const bool rangePart = Response.Status == 206;
        if (rangePart && !Response.Boundary.empty() && !Exchange.FJoined)
            FRun.Bodies.SaveByteRanges(Body.Release(), std::move(saved), Response.Boundary);
        else
            FRun.Bodies.Save(Body.Release(), std::move(saved), rangePart,
                             rangePart ? BodyOffset(Exchange, Response) : 0);
    }
    Body.End();
}
