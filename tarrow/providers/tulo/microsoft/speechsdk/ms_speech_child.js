#!/usr/bin/env node
// The Microsoft recogniser's speech SDK child. The engine writes one JSON
// object per line to standard input, each naming one SDK call; this child
// makes the call and writes the SDK's events back, one JSON object per line,
// to standard output. Standard output carries nothing else: the SDK's own
// console output goes to standard error. The subscription key arrives on
// standard input only and is never written anywhere.
//
// Calls (field "call"):
//   fromEndpoint {endpoint, key}      SpeechConfig.fromEndpoint
//   requestWordLevelTimestamps
//   setStablePartialResultThreshold {value}
//   setProfanity {option: Masked|Removed|Raw}
//   createPushStream {samplesPerSecond, bitsPerSample, channels}
//   createRecognizer {language}        again: a new one, the old one closed
//                                    (a new push stream first)
//   createPhraseList, addPhrase {phrase}
//   connect                          the five event handlers
//   start, stop                      continuous recognition; answered
//                                    {"event":"started"|"stopped"}
//   write {audio: base64}            PushAudioInputStream.write
//   closeAudio                       PushAudioInputStream.close
// Events: ready {sdk}, recognizing and recognized {reason, text, offset,
// duration, json}, canceled {reason, errorCode, errorDetails},
// sessionStarted and sessionStopped {sessionId}, failed {call, details}.
// The child ends when its standard input ends.
"use strict";

const readline = require("readline");

// Before the SDK loads, so that nothing it prints reaches the event lines.
console.log = console.error;
console.info = console.error;
console.debug = console.error;
console.warn = console.error;

let sdk;
try {
  sdk = require("microsoft-cognitiveservices-speech-sdk");
} catch (e) {
  process.stderr.write("ms_speech_child: the speech SDK is not installed: " + e.message + "\n");
  process.exit(1);
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

let speechConfig = null;
let pushStream = null;
let audioConfig = null;
let recognizer = null;
let phraseList = null;

function resultEvent(name, e) {
  const r = e.result;
  emit({
    event: name,
    reason: sdk.ResultReason[r.reason] || "Other",
    text: r.text || "",
    offset: r.offset || 0,
    duration: r.duration || 0,
    json: r.properties ? r.properties.getProperty(sdk.PropertyId.SpeechServiceResponse_JsonResult, "") : "",
  });
}

// The engine speaks the C++ SDK's numbering of CancellationErrorCode, which
// differs from this SDK's; the codes travel by name.
const kErrorCodes = {
  NoError: 0,
  AuthenticationFailure: 1,
  BadRequestParameters: 2,
  TooManyRequests: 3,
  Forbidden: 4,
  ConnectionFailure: 5,
  ServiceTimeout: 6,
  ServiceError: 7,
  ServiceUnavailable: 8,
  RuntimeError: 9,
};

// This SDK reports a refused handshake as a connection failure whose details
// end with the HTTP status; the C++ SDK calls 401 an authentication failure
// and 403 forbidden.
function errorCodeOf(e) {
  const name = sdk.CancellationErrorCode[e.errorCode];
  const details = e.errorDetails || "";
  if (name === "ConnectionFailure") {
    if (/Unexpected server response: 401\b/.test(details)) return kErrorCodes.AuthenticationFailure;
    if (/Unexpected server response: 403\b/.test(details)) return kErrorCodes.Forbidden;
  }
  return Object.prototype.hasOwnProperty.call(kErrorCodes, name) ? kErrorCodes[name] : kErrorCodes.RuntimeError;
}

function connectHandlers() {
  recognizer.recognizing = (s, e) => resultEvent("recognizing", e);
  recognizer.recognized = (s, e) => resultEvent("recognized", e);
  recognizer.canceled = (s, e) =>
    emit({
      event: "canceled",
      reason: sdk.CancellationReason[e.reason] || "Other",
      errorCode: e.reason === sdk.CancellationReason.Error ? errorCodeOf(e) : 0,
      errorDetails: e.errorDetails || "",
    });
  recognizer.sessionStarted = (s, e) => emit({ event: "sessionStarted", sessionId: e.sessionId || "" });
  recognizer.sessionStopped = (s, e) => emit({ event: "sessionStopped", sessionId: e.sessionId || "" });
}

const kProfanity = { Masked: sdk.ProfanityOption.Masked, Removed: sdk.ProfanityOption.Removed, Raw: sdk.ProfanityOption.Raw };

const kCalls = {
  fromEndpoint: (c) => {
    speechConfig = sdk.SpeechConfig.fromEndpoint(new URL(c.endpoint), c.key);
  },
  requestWordLevelTimestamps: () => speechConfig.requestWordLevelTimestamps(),
  setStablePartialResultThreshold: (c) =>
    speechConfig.setProperty(sdk.PropertyId.SpeechServiceResponse_StablePartialResultThreshold, String(c.value)),
  setProfanity: (c) => speechConfig.setProfanity(kProfanity[c.option]),
  createPushStream: (c) => {
    if (pushStream) pushStream.close();
    const format = sdk.AudioStreamFormat.getWaveFormatPCM(c.samplesPerSecond, c.bitsPerSample, c.channels);
    pushStream = sdk.AudioInputStream.createPushStream(format);
    audioConfig = sdk.AudioConfig.fromStreamInput(pushStream);
  },
  createRecognizer: (c) => {
    if (recognizer) {
      // The one it replaces says nothing more.
      const old = recognizer;
      for (const name of ["recognizing", "recognized", "canceled", "sessionStarted", "sessionStopped"]) {
        old[name] = undefined;
      }
      old.close();
    }
    speechConfig.speechRecognitionLanguage = c.language;
    recognizer = new sdk.SpeechRecognizer(speechConfig, audioConfig);
  },
  createPhraseList: () => {
    phraseList = sdk.PhraseListGrammar.fromRecognizer(recognizer);
  },
  addPhrase: (c) => phraseList.addPhrase(c.phrase),
  connect: () => connectHandlers(),
  start: () =>
    recognizer.startContinuousRecognitionAsync(
      () => emit({ event: "started" }),
      (err) => emit({ event: "failed", call: "start", details: String(err) }),
    ),
  stop: () =>
    recognizer.stopContinuousRecognitionAsync(
      () => emit({ event: "stopped" }),
      (err) => emit({ event: "failed", call: "stop", details: String(err) }),
    ),
  write: (c) => {
    const bytes = Buffer.from(c.audio, "base64");
    pushStream.write(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  },
  closeAudio: () => pushStream.close(),
};

function carryOut(line) {
  let call;
  try {
    call = JSON.parse(line);
  } catch (e) {
    emit({ event: "failed", call: "", details: "not JSON" });
    return;
  }
  const name = typeof call.call === "string" ? call.call : "";
  const run = Object.prototype.hasOwnProperty.call(kCalls, name) ? kCalls[name] : null;
  if (run === null) {
    emit({ event: "failed", call: name.slice(0, 64), details: "unknown call" });
    return;
  }
  try {
    run(call);
  } catch (e) {
    emit({ event: "failed", call: name, details: String(e && e.message ? e.message : e) });
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", carryOut);
input.on("close", () => {
  if (pushStream) pushStream.close();
  if (recognizer) recognizer.close();
  process.exit(0);
});

emit({ event: "ready", sdk: require("microsoft-cognitiveservices-speech-sdk/package.json").version });
