export { GitActionsBar, type GitActionsAgent } from "./GitActionsBar";
export { CommitDialog } from "./CommitDialog";
export { MergeDialog } from "./MergeDialog";
export { MergeAllButton } from "./MergeAllButton";
export { WorkspaceSyncBar } from "./WorkspaceSyncBar";
export { ConflictList } from "./ConflictList";
