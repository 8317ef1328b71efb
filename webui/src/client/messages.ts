// A thread's stored messages, newest page first, older pages by cursor.
import { api } from "../api";
import { messageFromApi, type Message } from "../merge";
import { readCount, readRawMessage, readWaitingList, readWaitingPlace, readWholeText, type WaitingPlace } from "../wire";

export interface MessagePage {
  messages: Message[];
  hasMore: boolean;
  // The thread's stored messages in all; the newest page says it.
  total?: number;
}

interface RawPage {
  messages: unknown[] | null;
  hasMore: boolean;
  total?: number;
}

const page = (p: RawPage): MessagePage => ({
  messages: (p.messages ?? []).map((m) => messageFromApi(readRawMessage(m))),
  hasMore: p.hasMore,
  total: p.total,
});

export const messages = {
  newest: async (threadId: string, signal?: AbortSignal) =>
    page(await api<RawPage>("GET", `/messages/thread/${threadId}?limit=50`, undefined, signal)),
  older: async (threadId: string, cursor: string, signal?: AbortSignal) =>
    page(await api<RawPage>("GET", `/messages/thread/${threadId}/history?cursor=${encodeURIComponent(cursor)}&limit=50`, undefined, signal)),
  // The stored message, and where it waits when a run goes first.
  post: async (threadId: string, content: string): Promise<{ message: Message; waiting: WaitingPlace | null }> => {
    const raw = await api<{ waiting?: unknown }>("POST", `/messages/thread/${threadId}`, { content });
    return { message: messageFromApi(readRawMessage(raw)), waiting: readWaitingPlace(raw?.waiting) };
  },
  // The messages waiting for the thread's turn, next first, each with the
  // head of its text.
  waiting: async (threadId: string, signal?: AbortSignal) => readWaitingList(await api("GET", `/messages/thread/${threadId}/waiting`, undefined, signal)),
  // How many wait, read without their texts.
  waitingCount: async (threadId: string, signal?: AbortSignal) =>
    readCount(await api("GET", `/messages/thread/${threadId}/waiting/count`, undefined, signal)),
  // One waiting message's whole text.
  waitingText: async (threadId: string, messageId: string, signal?: AbortSignal) =>
    readWholeText(await api("GET", `/messages/thread/${threadId}/waiting/${messageId}`, undefined, signal)),
  takeBack: (threadId: string, messageId: string) => api("DELETE", `/messages/thread/${threadId}/waiting/${messageId}`),
};
