/*
 * Holds the queues that carry a stream from the read thread to the decoders and on to the play
 * side, plus the decoder record that links them. The read thread puts packets into a TPacketQueue,
 * each stamped with the queue's serial. decoder_decode_frame takes them out, drops any whose
 * serial is older than the queue's, feeds the codec and returns decoded frames. A decoder thread
 * writes those frames into a TFrameQueue ring through peek_writable and put_picture, while the
 * reader uses peek_readable and next. A packet queue refuses packets from init until
 * packet_queue_start, which decoder_start calls, and aborting it also ends the frame queue's
 * waits, since they test its abort_request. TEventQueue is a fixed ring of SDL events that drops
 * its oldest event when full.
 */
#include "components/FFBasePlayQueues.h"

#include <cstring>

#include "components/FFBasePlayState.h"
#include "platform/Format.h"
#include "platform/RaceAnnotations.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/SDL2Stubs.h"

namespace FFBasePlay {

// The entry points this file calls, bound at run time.
using SDL2Stubs::SDL_CondSignal;
using SDL2Stubs::SDL_CondWait;
using SDL2Stubs::SDL_CreateCond;
using SDL2Stubs::SDL_CreateMutex;
using SDL2Stubs::SDL_CreateThread;
using SDL2Stubs::SDL_DestroyCond;
using SDL2Stubs::SDL_DestroyMutex;
using SDL2Stubs::SDL_GetError;
using SDL2Stubs::SDL_LockMutex;
using SDL2Stubs::SDL_UnlockMutex;
using SDL2Stubs::SDL_WaitThread;
using AVUtilStubs::av_buffer_create;
using AVUtilStubs::av_free;
using AVUtilStubs::av_malloc;
using AVUtilStubs::av_fifo_alloc2;
using AVUtilStubs::av_fifo_freep2;
using AVUtilStubs::av_fifo_read;
using AVUtilStubs::av_fifo_write;
using AVUtilStubs::av_frame_alloc;
using AVUtilStubs::av_frame_free;
using AVUtilStubs::av_frame_move_ref;
using AVUtilStubs::av_frame_unref;
using AVUtilStubs::av_log;
using AVCodecStubs::av_packet_alloc;
using AVCodecStubs::av_packet_free;
using AVCodecStubs::av_packet_move_ref;
using AVCodecStubs::av_packet_unref;
using AVUtilStubs::av_rescale_q;
using AVCodecStubs::avcodec_decode_subtitle2;
using AVCodecStubs::avcodec_flush_buffers;
using AVCodecStubs::avcodec_free_context;
using AVCodecStubs::avcodec_receive_frame;
using AVCodecStubs::avcodec_send_packet;
using AVCodecStubs::avsubtitle_free;

namespace {

// "SDL_CreateMutex(): %s" and the like, as the player's last error.
int SDLFailure(TPlayerCore* APlayer, const char* AWhat) {
  // SDL_GetError gives the text of the last SDL failure on this thread; it goes to the player when
  // there is one, otherwise to the shared log, and the result is always ENOMEM so the init can
  // return it as its own error.
  const std::string text = Platform::Format("%s(): %s", AWhat, SDL_GetError());
  if (APlayer)
    APlayer->ReportError(text, true);
  else
    FFLogWorker::VEDovedo->Log(nullptr, FFLogWorker::llError, text);
  return AVERROR(ENOMEM);
}

// Releases what a frame slot holds (the caller holds the slot's lock).
void frame_queue_unref_item(TFrame* vp) {
  // Cleared so that a refilled slot is not taken as already uploaded.
  vp->uploaded = 0;
  av_frame_unref(vp->frame);
  avsubtitle_free(&vp->sub);
}

}  // namespace

// ---- Packet queue ------------------------------------------------------------------------

namespace {

// Under q->mutex.
int packet_queue_put_private(TPacketQueue* q, AVPacket* pkt) {
  // An aborted queue takes nothing; packet_queue_put then frees the packet.
  if (q->abort_request) return -1;
  // The entry keeps the serial current at the put, so a later flush, which bumps the serial, marks
  // it stale for the decoder.
  TMyAVPacketList pkt1{pkt, q->serial.load()};
  const int ret = av_fifo_write(q->pkt_list, &pkt1, 1);
  if (ret < 0) return ret;
  q->nb_packets += 1;
  // Size counts the entry's bookkeeping too: a 1000-byte packet adds 1000 +
  // sizeof(TMyAVPacketList), and packet_queue_get subtracts exactly the same.
  q->size += pkt1.pkt->size + static_cast<int>(sizeof(pkt1));
  q->duration += pkt1.pkt->duration;
  q->finished = 0;
  // Wakes a decoder blocked in packet_queue_get.
  SDL_CondSignal(q->cond);
  return 0;
}

}  // namespace

// The data moves into a new packet, so the caller's pkt is blank afterwards on every path: on a
// failed allocation it is unreferenced, and on a refused put the new packet is freed.
int packet_queue_put(TPacketQueue* q, AVPacket* pkt) {
  AVPacket* pkt1 = av_packet_alloc();
  if (!pkt1) {
    av_packet_unref(pkt);
    return -1;
  }
  av_packet_move_ref(pkt1, pkt);

  SDL_LockMutex(q->mutex);
  const int ret = packet_queue_put_private(q, pkt1);
  SDL_UnlockMutex(q->mutex);

  if (ret < 0) {
    av_packet_free(&pkt1);
    return -1;
  }
  return 0;
}

// The caller passes an empty packet; sent to a codec it starts draining, which later ends in
// AVERROR_EOF.
int packet_queue_put_nullpacket(TPacketQueue* q, AVPacket* pkt, int stream_index) {
  pkt->stream_index = stream_index;
  return packet_queue_put(q, pkt);
}

// Every field is cleared before anything is allocated, so packet_queue_destroy after a partial
// failure frees only what was made.
int packet_queue_init(TPacketQueue* q, TPlayerCore* APlayer) {
  q->pkt_list = nullptr;
  q->nb_packets = 0;
  q->size = 0;
  q->duration = 0;
  q->serial = 0;
  q->finished = 0;
  q->mutex = nullptr;
  q->cond = nullptr;
  q->pkt_list = av_fifo_alloc2(1, sizeof(TMyAVPacketList), AV_FIFO_FLAG_AUTO_GROW);
  if (!q->pkt_list) return AVERROR(ENOMEM);
  q->mutex = SDL_CreateMutex();
  if (!q->mutex) return SDLFailure(APlayer, "SDL_CreateMutex");
  q->cond = SDL_CreateCond();
  if (!q->cond) return SDLFailure(APlayer, "SDL_CreateCond");
  // Born aborted: puts fail until packet_queue_start.
  q->abort_request = 1;
  return 0;
}

void packet_queue_flush(TPacketQueue* q) {
  if (!q->mutex) return;
  SDL_LockMutex(q->mutex);
  TMyAVPacketList pkt1;
  while (av_fifo_read(q->pkt_list, &pkt1, 1) >= 0) av_packet_free(&pkt1.pkt);
  q->nb_packets = 0;
  q->size = 0;
  q->duration = 0;
  // The serial bump makes packets of the old serial stale, and makes the decoder flush its codec
  // when it next fetches.
  q->serial += 1;
  SDL_UnlockMutex(q->mutex);
}

// Each part is released only if init created it.
void packet_queue_destroy(TPacketQueue* q) {
  if (q->pkt_list && q->mutex) packet_queue_flush(q);
  if (q->pkt_list) av_fifo_freep2(&q->pkt_list);
  if (q->mutex) SDL_DestroyMutex(q->mutex);
  if (q->cond) SDL_DestroyCond(q->cond);
  q->mutex = nullptr;
  q->cond = nullptr;
}

void packet_queue_abort(TPacketQueue* q) {
  SDL_LockMutex(q->mutex);
  q->abort_request = 1;
  // Wakes a decoder blocked in packet_queue_get, which then returns -1.
  SDL_CondSignal(q->cond);
  SDL_UnlockMutex(q->mutex);
}

void packet_queue_start(TPacketQueue* q) {
  SDL_LockMutex(q->mutex);
  q->abort_request = 0;
  // From 0 to 1 on the first start, which differs from a new decoder's pkt_serial of -1, so its
  // first call fetches a packet before asking the codec.
  q->serial += 1;
  SDL_UnlockMutex(q->mutex);
}

// Returns 1 with the packet and its serial, 0 when empty and not blocking, -1 once aborted; the
// abort test comes first, so packets left in an aborted queue are never handed out.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, bool ablock, int& serial) {
  int ret;
  SDL_LockMutex(q->mutex);
  for (;;) {
    if (q->abort_request) {
      ret = -1;
      break;
    }
    TMyAVPacketList pkt1;
    if (av_fifo_read(q->pkt_list, &pkt1, 1) >= 0) {
      q->nb_packets -= 1;
      q->size -= pkt1.pkt->size + static_cast<int>(sizeof(pkt1));
      q->duration -= pkt1.pkt->duration;
      av_packet_move_ref(pkt, pkt1.pkt);
      serial = pkt1.serial;
      av_packet_free(&pkt1.pkt);
      ret = 1;
      break;
    }
    if (!ablock) {
      ret = 0;
      break;
    }
    SDL_CondWait(q->cond, q->mutex);
  }
  SDL_UnlockMutex(q->mutex);
  return ret;
}

// ---- Frame queue -------------------------------------------------------------------------

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last,
                     TPlayerCore* APlayer) {
  f->rindex = 0;
  f->windex = 0;
  f->size = 0;
  f->rindex_shown = 0;
  f->mutex = SDL_CreateMutex();
  if (!f->mutex) return SDLFailure(APlayer, "SDL_CreateMutex");
  f->cond = SDL_CreateCond();
  if (!f->cond) return SDLFailure(APlayer, "SDL_CreateCond");
  f->pktq = pktq;
  // A request above the ring's capacity is cut to FRAME_QUEUE_SIZE.
  f->max_size = max_size < FRAME_QUEUE_SIZE ? max_size : FRAME_QUEUE_SIZE;
  f->keep_last = keep_last ? 1 : 0;
  for (int i = 0; i < f->max_size; i++) {
    f->queue[i].frame = av_frame_alloc();
    if (!f->queue[i].frame) return AVERROR(ENOMEM);
  }
  return 0;
}

void frame_queue_destroy(TFrameQueue* f) {
  for (int i = 0; i < f->max_size; i++) {
    TFrame* vp = &f->queue[i];
    {
      std::lock_guard<std::mutex> g(vp->lock);
      if (vp->frame) frame_queue_unref_item(vp);
      av_frame_free(&vp->frame);
    }
    vp->conv.reset();
  }
  if (f->mutex) SDL_DestroyMutex(f->mutex);
  if (f->cond) SDL_DestroyCond(f->cond);
  f->mutex = nullptr;
  f->cond = nullptr;
  f->max_size = 0;
}

void frame_queue_signal(TFrameQueue* f) {
  SDL_LockMutex(f->mutex);
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

TFrame* frame_queue_peek(TFrameQueue* f) {
  // With keep_last, rindex is the frame already shown and this is the one after it: rindex 3,
  // rindex_shown 1, max_size 16 gives slot 4; without the lock, the caller checks nb_remaining
  // first.
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

TFrame* frame_queue_peek_next(TFrameQueue* f) {
  return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

// The frame last shown, kept for redisplay.
TFrame* frame_queue_peek_last(TFrameQueue* f) { return &f->queue[f->rindex]; }

TFrame* frame_queue_peek_writable(TFrameQueue* f) {
  SDL_LockMutex(f->mutex);
  while (f->size >= f->max_size && !f->pktq->abort_request) SDL_CondWait(f->cond, f->mutex);
  SDL_UnlockMutex(f->mutex);
  if (f->pktq->abort_request) return nullptr;
  return &f->queue[f->windex];
}

TFrame* frame_queue_peek_readable(TFrameQueue* f) {
  SDL_LockMutex(f->mutex);
  // A finished packet queue also ends the wait, so a reader at the end of the stream gets null
  // instead of blocking.
  while (f->size - f->rindex_shown <= 0 && !f->pktq->abort_request && !f->pktq->finished)
    SDL_CondWait(f->cond, f->mutex);
  const bool nothing = f->size - f->rindex_shown <= 0;
  SDL_UnlockMutex(f->mutex);
  if (f->pktq->abort_request || nothing) return nullptr;
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

void frame_queue_push(TFrameQueue* f) {
  // Only the writer moves windex; size is changed under the mutex because the reader lowers it.
  if (++f->windex == f->max_size) f->windex = 0;
  SDL_LockMutex(f->mutex);
  f->size += 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

int frame_queue_put_picture(TFrameQueue* f, AVFrame* src_frame, double pts, double duration,
                            std::int64_t pos, int serial) {
  // On abort nothing is taken from src_frame.
  TFrame* vp = frame_queue_peek_writable(f);
  if (!vp) return -1;
  {
    std::lock_guard<std::mutex> g(vp->lock);
    vp->sar = src_frame->sample_aspect_ratio;
    vp->uploaded = 0;
    vp->width = src_frame->width;
    vp->height = src_frame->height;
    vp->format = src_frame->format;
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    // Leaves src_frame blank for the decoder's next frame.
    av_frame_move_ref(vp->frame, src_frame);
  }
  frame_queue_push(f);
  return 0;
}

void frame_queue_next(TFrameQueue* f) {
  // The first call under keep_last only marks rindex as shown and keeps the frame: with size 2 it
  // leaves 1 remaining, and the next call frees the slot and advances.
  if (f->keep_last && !f->rindex_shown) {
    f->rindex_shown = 1;
    return;
  }
  {
    TFrame* vp = &f->queue[f->rindex];
    std::lock_guard<std::mutex> g(vp->lock);
    frame_queue_unref_item(vp);
  }
  SDL_LockMutex(f->mutex);
  if (++f->rindex == f->max_size) f->rindex = 0;
  f->size -= 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

int frame_queue_nb_remaining(TFrameQueue* f) { return f->size - f->rindex_shown; }

std::int64_t frame_queue_last_pos(TFrameQueue* f) {
  // Other threads than the reader ask (the position report): the mutex orders this
  // against the reader moving on and the writer refilling the slot afterwards.
  SDL_LockMutex(f->mutex);
  TFrame* fp = &f->queue[f->rindex];
  // A position only once a frame has been shown and its serial is the queue's current one; after a
  // seek the shown frame's position is stale and -1 is returned.
  const std::int64_t pos = (f->rindex_shown && fp->serial == f->pktq->serial) ? fp->pos : -1;
  SDL_UnlockMutex(f->mutex);
  return pos;
}

// ---- Event queue -------------------------------------------------------------------------

void TEventQueue::Push(const SDL_Event& AEvent) {
  std::lock_guard<std::mutex> g(FLock);
  // Example: full with FRead 2, the new event overwrites slot 2 and FRead moves to 3, the count
  // staying at CCapacity.
  int w = (FRead + FCount) % CCapacity;
  if (FCount == CCapacity) {
    // Full: the oldest event makes room for the new one.
    w = FRead;
    FRead = (FRead + 1) % CCapacity;
  } else {
    ++FCount;
  }
  FEvents[w] = AEvent;
}

bool TEventQueue::Pop(SDL_Event& AEvent) {
  std::lock_guard<std::mutex> g(FLock);
  if (FCount == 0) return false;
  AEvent = FEvents[FRead];
  std::memset(&FEvents[FRead], 0, sizeof(SDL_Event));
  FRead = (FRead + 1) % CCapacity;
  --FCount;
  return true;
}

void TEventQueue::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  std::memset(FEvents, 0, sizeof(FEvents));
  FRead = 0;
  FCount = 0;
}

int TEventQueue::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCount;
}

SDL_Event MakeUserEvent(Uint32 AType, void* AOpaque) {
  SDL_Event e;
  // Zeroed so every field not set here reads 0; data1 carries the opaque pointer.
  std::memset(&e, 0, sizeof(e));
  e.type = AType;
  e.user.data1 = AOpaque;
  return e;
}

// ---- Decoder record ----------------------------------------------------------------------

int decoder_init(TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue,
                 SDL_cond* empty_queue_cond) {
  d->pkt = av_packet_alloc();
  if (!d->pkt) return AVERROR(ENOMEM);
  d->avctx = avctx;
  d->queue = queue;
  d->empty_queue_cond = empty_queue_cond;
  d->start_pts = AV_NOPTS_VALUE;
  // -1 never equals a queue serial, so the first call fetches a packet before receiving.
  d->pkt_serial = -1;
  d->packet_pending = 0;
  d->finished = 0;
  d->flushed = false;
  d->next_pts = AV_NOPTS_VALUE;
  return 0;
}

namespace {

// The byte position's record is shared by the packet, the codec's copies of it and the
// decoded frames, and freed by whichever thread drops the last reference (see
// Platform::HandedOver): its readers hand it over, the free takes it over.
void PositionFree(void* /*opaque*/, std::uint8_t* data) {
  Platform::TakenOver(data);
  av_free(data);
}

AVBufferRef* NewPositionRef(std::int64_t APos) {
  // Eight bytes holding the position, in a reference-counted buffer whose free is PositionFree;
  // null on failure.
  auto* data = static_cast<std::uint8_t*>(av_malloc(sizeof(APos)));
  if (!data) return nullptr;
  std::memcpy(data, &APos, sizeof(APos));
  Platform::HandedOver(data);
  AVBufferRef* ref = av_buffer_create(data, sizeof(APos), PositionFree, nullptr, 0);
  if (!ref) av_free(data);
  return ref;
}

}  // namespace

// Returns 1 with a frame or subtitle, 0 when the current serial has drained (finished holds that
// serial), -1 on abort, or ENOMEM if the position record cannot be made.
int decoder_decode_frame(TDecoder* d, AVFrame* frame, AVSubtitle* sub) {
  int ret = AVERROR(EAGAIN);

  for (;;) {
    if (d->queue->serial == d->pkt_serial) {
      do {
        if (d->queue->abort_request) return -1;

        switch (d->avctx->codec_type) {
          case AVMEDIA_TYPE_VIDEO:
            ret = avcodec_receive_frame(d->avctx, frame);
            if (ret >= 0) {
              // reorder_pts -1 takes the best-effort timestamp, 0 takes the packet's dts, and
              // above 0 keeps the codec's pts.
              if (d->reorder_pts == -1)
                frame->pts = frame->best_effort_timestamp;
              else if (!d->reorder_pts)
                frame->pts = frame->pkt_dts;
            }
            break;
          case AVMEDIA_TYPE_AUDIO:
            ret = avcodec_receive_frame(d->avctx, frame);
            if (ret >= 0) {
              // Audio frames are timed in 1/sample_rate; a frame without a time follows
              // on from the previous one.
              const AVRational tb{1, frame->sample_rate};
              if (frame->pts != AV_NOPTS_VALUE)
                frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
              else if (d->next_pts != AV_NOPTS_VALUE)
                frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
              if (frame->pts != AV_NOPTS_VALUE) {
                d->next_pts = frame->pts + frame->nb_samples;
                d->next_pts_tb = tb;
              }
            }
            break;
          default:
            break;
        }
        if (ret == AVERROR_EOF) {
          d->finished = d->pkt_serial;
          avcodec_flush_buffers(d->avctx);
          return 0;
        }
        if (ret >= 0) return 1;
      } while (ret != AVERROR(EAGAIN));
    }

    do {
      // Tells whoever waits on empty_queue_cond that the decoder ran dry, so more packets get
      // read.
      if (d->queue->nb_packets == 0 && d->empty_queue_cond) SDL_CondSignal(d->empty_queue_cond);
      // A pending packet is one the codec refused with EAGAIN, or a subtitle flush packet, and it
      // is sent again instead of fetching a new one.
      if (d->packet_pending) {
        d->packet_pending = 0;
      } else {
        const int old_serial = d->pkt_serial;
        if (packet_queue_get(d->queue, d->pkt, true, d->pkt_serial) < 0) return -1;
        if (old_serial != d->pkt_serial) {
          // A flush (seek) reached the decoder: what the codec holds is stale.
          avcodec_flush_buffers(d->avctx);
          d->finished = 0;
          d->next_pts = d->start_pts;
          d->next_pts_tb = d->start_pts_tb;
          d->flushed = true;
        }
      }
      // Packets queued before a flush are dropped here, one by one.
      if (d->queue->serial == d->pkt_serial) break;
      av_packet_unref(d->pkt);
    } while (true);

    if (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      int got_frame = 0;
      ret = avcodec_decode_subtitle2(d->avctx, sub, &got_frame, d->pkt);
      if (ret < 0) {
        ret = AVERROR(EAGAIN);
      } else {
        // An empty packet that still yielded a subtitle is fed again to draw out more.
        if (got_frame && !d->pkt->data) d->packet_pending = 1;
        // Example: no subtitle from an empty packet gives AVERROR_EOF; from a packet with data it
        // gives EAGAIN, to fetch the next packet.
        ret = got_frame ? 0 : (d->pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      av_packet_unref(d->pkt);
      // A decoded subtitle is a frame for the caller.
      if (ret == 0) return 1;
      if (ret == AVERROR_EOF) {
        d->finished = d->pkt_serial;
        return 0;
      }
    } else {
      // The byte position travels with the packet to its frames (the codec copies the
      // opaque data when opened with +copy_opaque).
      if (d->pkt->buf && !d->pkt->opaque_ref) {
        d->pkt->opaque_ref = NewPositionRef(d->pkt->pos);
        if (!d->pkt->opaque_ref) return AVERROR(ENOMEM);
      }
      // EAGAIN means the codec still holds frames to be received; the packet is kept and sent
      // again after them.
      if (avcodec_send_packet(d->avctx, d->pkt) == AVERROR(EAGAIN)) {
        av_log(d->avctx, AV_LOG_ERROR,
               "Receive_frame and send_packet both returned EAGAIN, which is an API "
               "violation.\n");
        d->packet_pending = 1;
      } else {
        av_packet_unref(d->pkt);
      }
    }
  }
}

namespace {

// What a decoder thread runs: fn(arg), then it marks the decoder's thread ended. The
// decoder outlives the join, so the mark is safe to write.
struct TDecoderStart {
  SDL_ThreadFunction Fn;
  void* Arg;
  TDecoder* Decoder;
};

int RunDecoderThread(void* AData) {
  // Copied before the delete: the thread owns the record from here on.
  const TDecoderStart start = *static_cast<TDecoderStart*>(AData);
  delete static_cast<TDecoderStart*>(AData);
  const int ret = start.Fn(start.Arg);
  start.Decoder->running = false;
  return ret;
}

}  // namespace

int decoder_start(TDecoder* d, SDL_ThreadFunction fn, const char* thread_name, void* arg,
                  TPlayerCore* APlayer) {
  // Started before the thread, so the decoder does not find the queue aborted at once.
  packet_queue_start(d->queue);
  auto* start = new TDecoderStart{fn, arg, d};
  // Set before the thread exists, so the thread's clearing on exit cannot be overwritten.
  d->running = true;
  d->decoder_tid = SDL_CreateThread(RunDecoderThread, thread_name, start);
  if (!d->decoder_tid) {
    d->running = false;
    delete start;
    const std::string text = Platform::Format("SDL_CreateThread(): %s", SDL_GetError());
    if (APlayer)
      APlayer->Log(FFLogWorker::llError, text);
    else
      FFLogWorker::VEDovedo->Log(nullptr, FFLogWorker::llError, text);
    return AVERROR(ENOMEM);
  }
  return 0;
}

void decoder_signal_abort(TDecoder* d, TFrameQueue* fq) {
  packet_queue_abort(d->queue);
  frame_queue_signal(fq);
}

void decoder_abort(TDecoder* d, TFrameQueue* fq) {
  decoder_signal_abort(d, fq);
  if (d->decoder_tid) SDL_WaitThread(d->decoder_tid, nullptr);
  d->decoder_tid = nullptr;
  // The thread is joined first, so nothing is still taking packets while the leftovers are freed.
  packet_queue_flush(d->queue);
}

void decoder_destroy(TDecoder* d) {
  av_packet_free(&d->pkt);
  // Also frees the codec context given to decoder_init.
  avcodec_free_context(&d->avctx);
}

}  // namespace FFBasePlay
