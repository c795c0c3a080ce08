#pragma once
// The saving of a finished response under the name the front end gives, and the naming of a
// download that ended unfinished.
#include <cstdint>
#include <memory>
#include <string>

#include "http/BodyWriter.h"
#include "http/Exchange.h"
#include "http/HttpEvents.h"
#include "http/HttpRun.h"
#include "http/ResponseHead.h"

class TResponseSaver {
public:
    // Run receives the reports and keeps the bodies; it outlives the saver.
    TResponseSaver(THttpRun& Run, const TEndpoints& Endpoints);

    // A finished response: its body moves into place under the name OnFileName gives (a
    // range part into its file, a decoded copy beside it when one is wanted). An empty body
    // is an empty file, unless the response can have none (HEAD, 204, 205, 304, a 206 part);
    // a body given to a resumed download saves nothing. The body is ended.
    void Save(const TExchange& Exchange, const TResponseHead& Response, TBodyWriter& Body);
    // The download ended before its body did: it is reported as incomplete (OnFileSaved with
    // Incomplete set), and its bytes are kept under a name with IncompleteSuffix when the
    // body store keeps incomplete bodies. Seen: the response's header came; Remaining: the
    // announced bytes still to come; Why, when given, follows the reason. The body is ended.
    void Abandon(const TExchange& Exchange, const TResponseHead& Response, bool Seen, int64_t Remaining,
                 TBodyWriter& Body, const std::string& Why = "");
    // A download cut where a resumed download may still go on from it: reported as
    // incomplete like one abandoned, its body (from the file's first byte, all of the write
    // buffer in it) handed back instead of kept or thrown away. The body is ended.
    std::unique_ptr<TPartFile> AbandonKeepingBody(const TExchange& Exchange, const TResponseHead& Response,
                                                  int64_t Remaining, TBodyWriter& Body);
    // A response whose request is not known (FRequestUnknown), at its header: named as a
    // download with RequestUnknownText, or reported by its status when that is one never
    // saved. Nothing of its body is kept.
    void NameUnknownRequest(const TExchange& Exchange, const TResponseHead& Response);

private:
    // The report of a download that ended before its body did, Received bytes of it taken.
    TSavedFile IncompleteRecord(const TExchange& Exchange, const TResponseHead& Response, bool Seen, int64_t Remaining,
                                uint64_t Received) const;
    // What a report of this response starts from: its connection, host, method, path and status.
    TSavedFile Record(const TExchange& Exchange, const TResponseHead& Response) const;
    // The request target that tells responses apart when naming: the path as sent, with the
    // method in front when it is not GET, so that a POST never takes a GET's name.
    static std::string NamingTarget(const TExchange& Exchange);
    // The relative name of a body as it came: the URL's own name, with the extension of each
    // coding it was sent in appended ("app.js.gz", "a.css.br"), so that a file named like
    // the URL never holds an encoded stream. An empty body has no coding to speak of.
    static std::string AsItCameName(const TExchange& Exchange, const TResponseHead& Response, uint64_t Length);
    // A response whose empty body is a file of its own: one that could have had a body.
    static bool EmptyBodyIsAFile(const TExchange& Exchange, const TResponseHead& Response);
    // The front end asked for decoded copies and this body can have one: a whole body (not a
    // range part) that is not empty, in a coding.
    bool WantsDecodedCopy(const TResponseHead& Response, uint64_t Length) const;
    // Where a 206 body goes in its file; -1 when not known.
    static int64_t BodyOffset(const TExchange& Exchange, const TResponseHead& Response);
    // Names the decoded copy of a body saved as saved.FinalPath.
    void NameDecodedCopy(const TExchange& Exchange, const TResponseHead& Response, uint64_t Length, TSavedFile& Saved);

    THttpRun& FRun;
    TEndpoints FEndpoints;
};
