// The records of call signalling: what the WebSocket actions build and the
// servers of a federation post to each other. A field without a key of its
// own travels under its field name.
#pragma once

#include "support/record.hpp"

#include <string>

namespace kestrova::calls {

// A call request.
struct CallParameter {
  std::string SessionID;    // the caller's login session
  std::string ReceiverID;   // the callee
  std::string Type;         // "voice", "video", "screen"; other texts are carried as they are
  std::string CallerName;
  std::string CallerPhoto;
  std::string ContactID;    // the chat of the contact between the two users
  std::string From;         // the caller's origin URL
  std::string SocketID;     // the caller's socket on the caller's server

  KT_RECORD(CallParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(ReceiverID, "receiver_id"),
            KT_FIELD(Type, "type"), KT_FIELD(CallerName, "caller_name"),
            KT_FIELD(CallerPhoto, "caller_photo"), KT_FIELD(ContactID, "contact_id"),
            KT_FIELD(From, "from"), KT_FIELD(SocketID, "socket_id"))
};

// The callee's device shows the incoming-call screen.
struct IncomingScreenDisplayedParameter {
  std::string SessionID;
  std::string CallerUserID;
  bool IsDisplayed = false;
  bool IsForwarded = false;

  KT_RECORD(IncomingScreenDisplayedParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(CallerUserID, "caller_user_id"), KT_FIELD(IsDisplayed, "is_displayed"),
            KT_FIELD(IsForwarded, "isForwarded"))
};

// An answer to a call.
struct CallAnswerParameter {
  std::string SessionID;     // the answering user's login session
  std::string AnswerUserID;  // the user being answered: the caller
  std::string AnswerStatus;  // "accept" starts the call; anything else ends it
  std::string AnswerFrom;    // the caller's origin URL
  bool IsInternal = false;   // the caller is connected to this server
  std::string Message;       // free text from the answering client
  std::string From;          // the answerer's origin URL
  // On a WebSocket answer the answering socket; on a forwarded answer the
  // caller's call socket.
  std::string SocketID;
  bool IsForwarded = false;
  std::string ErrorNo;  // an error code passed to the caller with the answer

  KT_RECORD(CallAnswerParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(AnswerUserID, "AnswerUserID"),
            KT_FIELD(AnswerStatus, "answer_status"), KT_FIELD(AnswerFrom, "AnswerFrom"),
            KT_FIELD(IsInternal, "IsInternal"), KT_FIELD(Message, "message"), KT_FIELD(From, "From"),
            KT_FIELD(SocketID, "socket_id"), KT_FIELD(IsForwarded, "IsForwarded"),
            KT_FIELD(ErrorNo, "error_no"))
};

// The answer told to the answering user's other devices on another server.
struct CallAnswerToSelfParameter {
  std::string SessionID;
  std::string SocketID;  // the answering socket, which is not told
  std::string FromUserID;
  std::string AnswerStatus;
  std::string Message;
  std::string Type;

  KT_RECORD(CallAnswerToSelfParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(SocketID, "socket_id"),
            KT_FIELD(FromUserID, "FromUserID"), KT_FIELD(AnswerStatus, "answer_status"),
            KT_FIELD(Message, "message"), KT_FIELD(Type, "type"))
};

// A socket of a user in a call closed on another server.
struct CallAnswerToSelfWhenDisconnectedParameter {
  std::string FromUserID;
  std::string AnswerStatus;
  std::string Message;
  std::string UserID;
  std::string SocketID;

  KT_RECORD(CallAnswerToSelfWhenDisconnectedParameter, KT_FIELD(FromUserID, "from_user_id"),
            KT_FIELD(AnswerStatus, "answer_status"), KT_FIELD(Message, "message"),
            KT_FIELD(UserID, "user_id"), KT_FIELD(SocketID, "socket_id"))
};

struct HungUpParameter {
  std::string SessionID;
  std::string UserID;        // the user who hangs up
  std::string HungUpUserID;  // the other party

  KT_RECORD(HungUpParameter, KT_FIELD(SessionID, "SessionID"), KT_FIELD(UserID, "user_id"),
            KT_FIELD(HungUpUserID, "hungup_user_id"))
};

// An accepted call, told to the other servers.
struct UpdateCallStateParameter {
  std::string SessionID;  // the answerer's
  std::string SocketID;
  std::string From;
  std::string CallerUserID;

  KT_RECORD(UpdateCallStateParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(SocketID, "socket_id"),
            KT_FIELD(From, "from"), KT_FIELD(CallerUserID, "caller_user_id"))
};

// A refused call, told to the other servers.
struct DeleteCallStateParameter {
  std::string SessionID;  // the answerer's
  std::string CallerUserID;
  std::string AnswerStatus;

  KT_RECORD(DeleteCallStateParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(CallerUserID, "caller_user_id"), KT_FIELD(AnswerStatus, "answer_status"))
};

// WebRTC texts passed on, unread, to the other party's call socket.
struct SDPParameter {
  std::string SessionID;   // the sender's
  std::string PeerUserID;  // the receiving party
  std::string SDP;

  KT_RECORD(SDPParameter, KT_FIELD(SessionID, "SessionID"), KT_FIELD(PeerUserID, "PeerUserID"),
            KT_FIELD(SDP, "SDP"))
};

struct CandidateParameter {
  std::string SessionID;
  std::string PeerUserID;
  std::string Candidate;

  KT_RECORD(CandidateParameter, KT_FIELD(SessionID, "SessionID"), KT_FIELD(PeerUserID, "PeerUserID"),
            KT_FIELD(Candidate, "Candidate"))
};

// The same texts as the other servers post them.
struct offerParameter {
  std::string SessionID;
  std::string PeerUserID;
  std::string SDP;

  KT_RECORD(offerParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(PeerUserID, "call_user_id"),
            KT_FIELD(SDP, "sdp"))
};

struct answerParameter {
  std::string SessionID;
  std::string PeerUserID;
  std::string SDP;

  KT_RECORD(answerParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(PeerUserID, "answer_user_id"),
            KT_FIELD(SDP, "sdp"))
};

struct candidateParameter {
  std::string SessionID;
  std::string PeerUserID;
  std::string Candidate;

  KT_RECORD(candidateParameter, KT_FIELD(SessionID, "session_id"), KT_FIELD(PeerUserID, "notify_user_id"),
            KT_FIELD(Candidate, "candidate"))
};

}  // namespace kestrova::calls
