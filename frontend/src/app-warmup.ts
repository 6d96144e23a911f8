// The page's handling of the user-session warm-up: the bots and sessions are read again.
import { chatNav } from "./screens/chat/navigator";
import { Warmup } from "./warmup";

export const warmup = new Warmup(() => void chatNav.reload());
